// The clinics' registered servers: the computers that receive a clinic's database credentials
// at sign-in. Every other computer of a clinic on PostgreSQL opens a window onto one of them.

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include "central/central_service.hpp"
#include "core/field_limits.hpp"
#include "util/clock.hpp"
#include "util/digest.hpp"
#include "util/text.hpp"

namespace ostrevia::central {

namespace {

const char *const kNotRegistered = "Esa computadora no está registrada como servidor de la clínica";

// The form in which administrators see a server. Absent dates become null instead of being left
// out, so every object has the same members. The server's secret has no place in it, not even as a
// digest.
json server_object(const Server &s) {
    auto opt = [](const std::optional<std::string> &v) { return v ? json(*v) : json(nullptr); };
    return {{"installation_id", s.installation_id},  {"nombre", s.nombre},
            {"registrado_por", s.registrado_por},    {"registrado", s.registrado},
            {"ultimo_inicio", opt(s.ultimo_inicio)}, {"revocado", opt(s.revocado)}};
}

// Whether `text` is an IPv4 or IPv6 address as a web layer writes one (nothing else may reach a
// log line or a throttle's key).
bool ip_address(const std::string &text) {
    // Sixteen bytes hold an IPv6 address, the larger of the two. inet_pton needs somewhere to
    // write, but only its return value is used.
    unsigned char buffer[16];
    return !text.empty() && text.size() < 64 &&
           (inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
            inet_pton(AF_INET6, text.c_str(), buffer) == 1);
}

// Compares two digests in constant time.
bool same_digest(const std::string &a, const std::string &b) {
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both.
    // A digest's length is no secret, so stopping early there gives nothing away.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Turns a missing member, or one that is not a string, into "", which register_server then refuses
// with its own message. The contains test must come before body[name], since a const json object
// may not be indexed with a key it lacks.
std::string text_or_empty(const json &body, const char *name) {
    if (!body.is_object() || !body.contains(name) || !body[name].is_string())
        return "";
    return body[name].get<std::string>();
}

} // namespace

// Shared by registrar_servidor, for an administrator, and alta_servidor, for the operator; `by`
// records which. Everything is validated before the first write. The result is the new secret in
// the clear or the refusal to send. Only its digest is stored, so a lost secret cannot be read
// back and the server has to be registered again.
std::variant<std::string, Reply> CentralService::register_server(CompatConnection &c,
                                                                 const Clinic &clinic,
                                                                 const std::string &installation_id,
                                                                 const std::string &nombre_in,
                                                                 const std::string &by) const {
    if (!check_installation_id(installation_id))
        return refusal(400, "El identificador de la instalación (installation_id) no es válido");
    // Trimmed before it is checked and stored, so a name of spaces counts as missing and the
    // length limit applies to what is kept.
    const std::string nombre = trim(nombre_in);
    if (nombre.empty())
        return refusal(400, "Falta el nombre del servidor");
    if (const auto largo = field_limits::excedido({{"nombre", nombre}}))
        return refusal(400, *largo);
    const std::string secreto = new_token();
    const std::string digest = util::sha256_hex(secreto);
    // The two empty values at the end are the last sign-in and the revocation, neither of which a
    // new registration has.
    Server server{clinic.id, installation_id, nombre, by, util::local_timestamp(), {}, {}};
    CentralStore::register_server(c, server, digest);
    // The installation keeps one secret: the one just given replaces that of its other clinics.
    CentralStore::set_server_secret(c, clinic.grupo, installation_id, digest);
    log_line("Servidor registrado en " + clinic.id + ": " + nombre + " (" + installation_id +
             ") por " + by);
    return secreto;
}

// Says whether an installation proves to be a registered server of this clinic. Missing or empty
// proof, an installation without a stored secret and a wrong secret all give false, so a caller
// cannot tell them apart from the result.
bool CentralService::server_admitted(CompatConnection &c, const std::string &clinica_id,
                                     const std::optional<std::string> &installation,
                                     const std::optional<std::string> &secreto) {
    if (!installation || !secreto || secreto->empty())
        return false;
    const auto stored = CentralStore::server_secret(c, clinica_id, *installation);
    if (!stored)
        return false;
    // The store keeps a digest, so the secret received is hashed before the comparison.
    return same_digest(*stored, util::sha256_hex(*secreto));
}

// Chooses the address a sign-in is attributed to when a registered server passes on the address of
// the computer behind it. `cliente` is only a claim, believed when the installation proves its
// secret; otherwise the connection's own `address` is used. An empty result means the store could
// not be read, which the caller must handle apart from an unproven claim.
std::optional<std::string>
CentralService::sign_in_address(const std::string &address, const std::string &cliente,
                                const std::optional<std::string> &installation,
                                const std::optional<std::string> &secreto) const {
    if (!ip_address(cliente) || !installation || !secreto || secreto->empty())
        return address;
    bool admitted = false;
    const Reply r = guarded("el inicio de sesión", [&](CompatConnection &c) {
        const std::string given = util::sha256_hex(*secreto);
        for (const auto &stored : CentralStore::live_server_secrets(c, *installation)) {
            // same_digest stands to the left of || so that it runs for every stored digest. With
            // the operands swapped, the comparisons would stop after a match and the time taken
            // would show where it was.
            admitted = same_digest(stored, given) || admitted;
        }
        return ok_reply("");
    });
    if (r.status != 200)
        return std::nullopt;
    if (!admitted)
        return address;
    // The installation is part of the result, so the same private address behind two servers stays
    // two different clients. With cliente C and installation "pc-1" the result is "C vía pc-1".
    return cliente + " vía " + *installation;
}

// on_administered_clinic supplies the caller and the clinic, so this function deals only with the
// body. The reply is the one occasion on which the secret is sent, and the desktop has to keep it.
Reply CentralService::registrar_servidor(const std::string &authorization,
                                         const std::string &clinica_id, const json &body) {
    return on_administered_clinic(
        authorization, clinica_id, "el registro de un servidor",
        [&](CompatConnection &c, const Caller &caller, const Clinic &clinic) {
            if (!body.is_object())
                return refusal(400, "Solicitud inválida: se esperaba un objeto JSON");
            auto secreto = register_server(c, clinic, text_or_empty(body, "installation_id"),
                                           text_or_empty(body, "nombre"), caller.account.email);
            if (const auto *refused = std::get_if<Reply>(&secreto))
                return *refused;
            return ok_reply("Servidor registrado", {{"secreto", std::get<std::string>(secreto)}});
        });
}

Reply CentralService::listar_servidores(const std::string &authorization,
                                        const std::string &clinica_id) {
    return on_administered_clinic(authorization, clinica_id, "el listado de servidores",
                                  [&](CompatConnection &c, const Caller &, const Clinic &) {
                                      json servidores = json::array();
                                      for (const auto &s :
                                           CentralStore::list_servers(c, clinica_id))
                                          servidores.push_back(server_object(s));
                                      return ok_reply("", {{"servidores", std::move(servidores)}});
                                  });
}

Reply CentralService::revocar_servidor(const std::string &authorization,
                                       const std::string &clinica_id,
                                       const std::string &installation_id) {
    return on_administered_clinic(authorization, clinica_id, "la revocación de un servidor",
                                  [&](CompatConnection &c, const Caller &caller, const Clinic &) {
                                      // False means that there was no registration to revoke,
                                      // which is answered with 404 and leaves no log line.
                                      if (!CentralStore::revoke_server(c, clinica_id,
                                                                       installation_id,
                                                                       util::local_timestamp())) {
                                          return refusal(404, kNotRegistered);
                                      }
                                      log_line("Servidor revocado en " + clinica_id + ": " +
                                               installation_id + " por " + caller.account.email);
                                      return ok_reply("Servidor revocado");
                                  });
}

// Hands a clinic's database credentials to a signed-in user, but only on a computer registered as
// that clinic's server. The checks go from group to database to server proof, and the password is
// decrypted only after all of them pass.
Reply CentralService::credenciales_clinica(const std::string &authorization,
                                           const std::string &clinica_id, const json &body) {
    auto auth = authenticate(authorization);
    if (auto *refused = std::get_if<Reply>(&auth))
        return *refused;
    const Caller &caller = std::get<Caller>(auth);
    if (!body.is_object())
        return refusal(400, "Solicitud inválida: se esperaba un objeto JSON");
    const auto installation = text_member(body, "installation_id");
    const auto secreto = text_member(body, "servidor_secreto");
    return guarded("la entrega de credenciales", [&](CompatConnection &c) {
        // The caller's own clinic is loaded for its group: the clinic asked for may be a different
        // one, as long as both belong to the same group.
        const auto own = CentralStore::find_clinic(c, caller.account.clinica_id);
        const auto clinic = CentralStore::find_clinic(c, clinica_id);
        // The same answer for a missing clinic and another group's.
        if (!own || !clinic || own->grupo != clinic->grupo)
            return refusal(404, "No existe esa clínica en su grupo");
        // A clinic without a database of its own has nothing to protect here, so the reply is a
        // success with null credentials and no server is required.
        if (!clinic->db)
            return ok_reply("", {{"db_credentials", nullptr}, {"requiere_servidor", false}});
        if (!server_admitted(c, clinic->id, installation, secreto)) {
            // Logged only when a secret was sent: a computer that is not a server asks without
            // one, and that is an ordinary refusal.
            if (secreto)
                log_line("Secreto de servidor rechazado para " + clinic->id + " (credenciales)");
            Reply r = refusal(403, kNotRegistered);
            // Lets the desktop recognise this refusal by a member of the body, without depending
            // on the message text.
            r.body["requiere_servidor"] = true;
            return r;
        }
        // Fails when the server's key has changed since the password was stored. That is the
        // server's own problem, hence status 500 and a log line for the operator.
        const auto password_db = cipher_.decrypt(clinic->db->password);
        if (!password_db) {
            log_line("No se pudo descifrar la contraseña de base de datos de la clínica " +
                     clinic->id + " (¿cambió la clave de cifrado?)");
            return refusal(500,
                           "No se pudieron leer las credenciales de base de datos de la clínica");
        }
        return ok_reply("", {{"db_credentials",
                              {{"user", clinic->db->user},
                               {"password", *password_db},
                               {"host", clinic->db->host},
                               {"port", clinic->db->port},
                               {"database", clinic->db->database}}},
                             {"requiere_servidor", false}});
    });
}

// The operator's way to register a server. The lambda returns nothing, so it leaves either the
// secret or a message in the locals outside. The secret is handed over only after the store call
// has returned without an error, so one that was not saved is never shown.
Result<std::string> CentralService::alta_servidor(const std::string &clinica_id,
                                                  const std::string &installation_id,
                                                  const std::string &nombre) {
    std::optional<std::string> secreto;
    std::string message;
    try {
        store_.run(
            [&](CompatConnection &c) {
                const auto clinic = CentralStore::find_clinic(c, clinica_id);
                if (!clinic) {
                    message = "No existe la clínica " + clinica_id;
                    return;
                }
                auto r = register_server(c, *clinic, installation_id, nombre, "operador");
                if (const auto *refused = std::get_if<Reply>(&r)) {
                    // register_server answers in the form of an HTTP reply; the command line needs
                    // only its text.
                    message = refused->body.value("message", "");
                } else {
                    secreto = std::get<std::string>(r);
                }
            },
            true);
    } catch (const std::exception &e) {
        return Result<std::string>::failure(std::string("Error al registrar el servidor: ") +
                                            e.what());
    }
    // An empty secret means that one of the two refusals above ran, and both set the message.
    if (!secreto)
        return Result<std::string>::failure(message);
    return Result<std::string>::success(*secreto, "Servidor registrado en " + clinica_id);
}

// Operator's counterpart of revocar_servidor. Here the log line is written after the store call
// has ended, so a failed revocation is not logged as done.
Result<void> CentralService::baja_servidor(const std::string &clinica_id,
                                           const std::string &installation_id) {
    try {
        bool revoked = false;
        store_.run(
            [&](CompatConnection &c) {
                revoked = CentralStore::revoke_server(c, clinica_id, installation_id,
                                                      util::local_timestamp());
            },
            true);
        if (!revoked)
            return Result<void>::failure(kNotRegistered);
    } catch (const std::exception &e) {
        return Result<void>::failure(std::string("Error al revocar el servidor: ") + e.what());
    }
    log_line("Servidor revocado en " + clinica_id + ": " + installation_id + " por operador");
    return Result<void>::success("Servidor revocado");
}

// Lists the servers of one clinic for the operator. The optional keeps two cases apart: it stays
// empty for an unknown clinic, which is a failure, while a clinic without servers gives a
// successful empty list.
Result<std::vector<Server>> CentralService::servidores(const std::string &clinica_id) const {
    try {
        std::optional<std::vector<Server>> out;
        store_.run([&](CompatConnection &c) {
            if (CentralStore::find_clinic(c, clinica_id))
                out = CentralStore::list_servers(c, clinica_id);
        });
        if (!out)
            return Result<std::vector<Server>>::failure("No existe la clínica " + clinica_id);
        return Result<std::vector<Server>>::success(std::move(*out));
    } catch (const std::exception &e) {
        return Result<std::vector<Server>>::failure(
            std::string("Error al listar los servidores: ") + e.what());
    }
}

// Replaces the whole set of credentials, so all four texts must be present, even those that do not
// change.
Result<void> CentralService::cambiar_credenciales_db(const std::string &clinica_id,
                                                     const DbCredentials &db) {
    if (db.host.empty() || db.database.empty() || db.user.empty() || db.password.empty()) {
        return Result<void>::failure(
            "Las credenciales de base de datos necesitan servidor, base, usuario y contraseña");
    }
    // Encrypts in a copy because `db` is the caller's. Only the password is encrypted, and
    // credenciales_clinica decrypts it with the same cipher.
    DbCredentials stored = db;
    stored.password = cipher_.encrypt(db.password);
    try {
        bool found = false;
        store_.run(
            [&](CompatConnection &c) {
                // The clinic is looked up first so that an unknown id is reported as such and
                // nothing is written for it.
                found = CentralStore::find_clinic(c, clinica_id).has_value();
                if (found)
                    CentralStore::set_clinic_db(c, clinica_id, stored);
            },
            true);
        if (!found)
            return Result<void>::failure("No existe la clínica " + clinica_id);
    } catch (const std::exception &e) {
        return Result<void>::failure(std::string("Error al guardar las credenciales: ") + e.what());
    }
    log_line("Credenciales de base de datos de " + clinica_id + " cambiadas por operador");
    return Result<void>::success("Credenciales de base de datos de " + clinica_id +
                                 " actualizadas");
}

} // namespace ostrevia::central
