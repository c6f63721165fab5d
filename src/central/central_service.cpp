// Sign-in, bearer tokens and the accounts of a clinic group.

#include "central/central_service.hpp"

#include <chrono>
#include <iostream>
#include <mutex>

#include "core/cloud_backup_crypto.hpp"
#include "core/password_hash.hpp"
#include "util/clock.hpp"
#include "util/digest.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace ostrevia::central {

namespace {

// Shared by listar_usuarios and crear_usuario. In crear_usuario a foreign group, an id that is
// already taken and a caller whose own clinic cannot be found all give this same text, so the
// answer does not tell them apart.
const char *const kNoRights = "No tenés permisos sobre esa clínica";
const char *const kAdminOnly = "Solo un administrador activo puede hacer esta operación";
const char *const kIngreseCodigo = "Ingrese el código de verificación";
const char *const kEnrolarPrimero =
    "La política del servidor central exige la verificación en dos pasos a los administradores: "
    "actívela para continuar";
// A pending sign-in waits this long for its code.
constexpr std::int64_t kDesafioSegundos = 300;
const char *const kSeguidas = "Demasiadas solicitudes seguidas: esperá un momento";
// Sign-in calls per client address (bounding the bcrypt work one client can cause), and per
// connection, which for a registered server relays the sign-ins of a whole clinic.
const web::RateLimit kLoginsPorCliente{60, std::chrono::seconds(60)};
// Counted under "login-conexion", apart from the per-client counter "login". A client counted
// under its own connection meets the limit of 60 long before this one; the 600 matter for a
// connection that relays many clients.
const web::RateLimit kLoginsPorServidor{600, std::chrono::seconds(60)};

// An optional text member: null and missing give nothing; anything else but text is invalid.
bool optional_text(const json &body, const char *name, std::optional<std::string> &out) {
    // On a missing or null member out is left untouched, so callers pass an empty optional and
    // read "still empty" as "not given".
    const auto it = body.find(name);
    if (it == body.end() || it->is_null())
        return true;
    // Unlike text_member, which treats a wrong type as missing, this reports it, so {"notas": 5}
    // becomes a 400 instead of being dropped silently.
    if (!it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

// The account as clients see it; the password hash is left out on purpose of this list, so a new
// field of Account reaches clients only when added here. Optional fields are sent as null rather
// than omitted, so the keys are the same for each account. An empty display_name falls back to
// notas: "" with notas "Recepción" is sent as "Recepción".
json user_object(const Account &a) {
    return {{"username", a.email},
            {"email", a.email},
            {"role", a.role},
            {"activo", a.activo},
            {"notas", a.notas},
            {"display_name", a.display_name.empty() ? a.notas : a.display_name},
            {"consultorio", a.consultorio ? json(*a.consultorio) : json(nullptr)},
            {"medico_asignado", a.medico_asignado ? json(*a.medico_asignado) : json(nullptr)},
            {"clinica_id", a.clinica_id},
            {"dos_pasos", a.dos_pasos}};
}

} // namespace

// Whole seconds since the epoch, the fraction dropped. Unlike a steady clock, the value keeps its
// meaning across a restart, which stored expiry times need; it can also jump when the system time
// is adjusted.
std::int64_t system_clock_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void log_line(const std::string &line) {
    // One mutex for the whole process, created on the first call. It is held until the line is
    // flushed, so lines from simultaneous requests do not mix.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // E-mail addresses, paths and error texts come from outside: none may start a line of its own.
    std::cout << "[central] " << util::escape_control(line) << std::endl;
}

// An exception from the verification, whatever its cause, counts as a wrong password, so login
// answers 401 and records a failed attempt instead of breaking off halfway.
bool verify_password(const std::string &password, const std::string &hash) {
    try {
        return password_hash::verify(password, hash);
    } catch (const std::exception &) {
        return false;
    }
}

// A body that is not an object, a missing member and a member of another type all give nothing. An
// empty string does count as present, so callers that need content test for it themselves.
std::optional<std::string> text_member(const json &body, const char *name) {
    if (!body.is_object())
        return std::nullopt;
    const auto it = body.find(name);
    if (it == body.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// Asks for a code again but carries no desafio, unlike the reply with which login opens the second
// step.
Reply wrong_code_reply() {
    return {401,
            {{"success", false},
             {"requiere_codigo", true},
             {"message", "Código de verificación incorrecto"}}};
}

// Members of extra are copied last, so one named "success" or "message" would replace the standard
// value. Steps run by guarded also return ok_reply("") merely to signal that they finished; their
// caller then looks at the status and drops the body.
Reply ok_reply(const std::string &message, json extra) {
    json body = {{"success", true}, {"message", message}};
    for (auto &[k, v] : extra.items())
        body[k] = v;
    return {200, std::move(body)};
}

// A refusal is an ordinary return value, not an exception: returned from a step, it passes through
// guarded with its own status and text, and only exceptions turn into the general 500.
Reply refusal(int status, const std::string &message) {
    return {status, {{"success", false}, {"message", message}}};
}

// Token expiries, challenges and the sign-in throttle all take their time from clock_, so a
// replaced clock moves them together. Registration timestamps come from util::local_timestamp and
// do not follow it.
CentralService::CentralService(const CentralConfig &config, Clock clock,
                               LoginThrottle::Limits throttle, int bcrypt_cost)
    : config_(config), clock_(std::move(clock)), cipher_(config.fernet_key),
      store_(config.sqlite_path, config.database_url), throttle_(throttle),
      bcrypt_cost_(bcrypt_cost) {}

// Real passwords and the decoy are hashed through here at the same cost, which keeps the two
// checks in login comparable in time. Bcrypt is slow by design, so callers hash before they enter
// a store step.
std::string CentralService::hash_password(const std::string &password) const {
    return password_hash::hash(password, bcrypt_cost_);
}

// A hash for login to check against when the e-mail is unknown, so that a missing account costs
// the same bcrypt work as an existing one and the answer time does not reveal which it was.
const std::string &CentralService::decoy_hash() const {
    // Made on first use, once, even when several sign-ins arrive together; the others wait for it.
    // The password behind it is 16 random bytes written as 32 hex digits and is kept nowhere.
    std::call_once(decoy_once_,
                   [this] { decoy_hash_ = hash_password(util::to_hex(util::random_bytes(16))); });
    return decoy_hash_;
}

// 32 random bytes give 64 hex digits. API tokens, upload tokens and sign-in challenges all come
// from here; the store receives only their SHA-256, so the plain value exists just in the reply
// and cannot be read back later.
std::string CentralService::new_token() const {
    return util::to_hex(util::random_bytes(32));
}

// Only builds the record; the caller inserts it. The salt is drawn afresh on each call, so calling
// this twice for one id gives two different salts, while complete_login hands out the stored one
// at each sign-in. No database credentials are set here.
Clinic CentralService::new_clinic(const std::string &id, const std::string &nombre,
                                  const std::string &grupo) const {
    Clinic c;
    c.id = id;
    c.nombre = nombre;
    c.grupo = grupo;
    c.kdf_salt = cloud_backup_crypto::generar_salt();
    c.fecha_registro = util::local_timestamp();
    return c;
}

// Runs a step against the store and turns any standard exception into a logged error and a neutral
// 500, so details of the database never reach the client. The text in what completes "Error en
// ...". If the store fails after the step has returned, the step's reply is discarded and the 500
// is sent instead.
Reply CentralService::guarded(const std::string &what,
                              const std::function<Reply(CompatConnection &)> &step,
                              bool immediate) const {
    Reply reply;
    try {
        store_.run([&](CompatConnection &c) { reply = step(c); }, immediate);
    } catch (const std::exception &e) {
        log_line("Error en " + what + ": " + e.what());
        return refusal(500, "Error interno del servidor central");
    }
    return reply;
}

std::string CentralService::bearer_token(const std::string &authorization) {
    // "bearer " is 7 characters long and is compared without regard to case, so "BEARER abc" gives
    // "abc". Exactly "Bearer ", or the scheme followed by blanks only, gives empty text, which
    // authenticate treats as a missing token.
    if (authorization.size() > 7 && to_lower(authorization.substr(0, 7)) == "bearer ") {
        return trim(authorization.substr(7));
    }
    return "";
}

// Gives either the caller or the reply to send back, so each endpoint first tests for a Reply and
// returns it. The token is found by its digest, its account must be active, its life is extended,
// and last comes the enrolment policy. With Alcance::enrolamiento the policy is skipped, which
// lets an administrator who has yet to enrol still log out and read their state.
std::variant<CentralService::Caller, Reply>
CentralService::authenticate(const std::string &authorization, Alcance alcance) {
    const std::string token = bearer_token(authorization);
    if (token.empty())
        return refusal(401, "Falta el token de acceso: iniciá sesión de nuevo");
    const std::string digest = util::sha256_hex(token);
    std::optional<Caller> caller;
    Reply checked = guarded("la verificación del token", [&](CompatConnection &c) {
        const std::int64_t now = clock_();
        auto session = CentralStore::find_api_token(c, digest, now);
        // The account is read with the session on each request, so a deactivation takes effect at
        // the next call and not when the token expires. Both cases share one text.
        if (!session || !session->account.activo) {
            return refusal(401, "Sesión vencida o inválida: iniciá sesión de nuevo");
        }
        // The token lives on while it is used.
        CentralStore::extend_api_token(c, digest, now + config_.token_lifetime.count());
        // The digest travels with the caller so that logout can delete exactly this token and
        // cambiar_password can spare it.
        caller = Caller{std::move(session->account), session->installation, digest};
        return ok_reply("");
    });
    // caller is filled only on the path that gives 200; testing it as well keeps the dereferences
    // below valid if a step ever returns 200 without it.
    if (checked.status != 200 || !caller)
        return checked;
    // The policy is the server's own: the password alone opens nothing but the enrolment.
    if (alcance == Alcance::completo && requiere_enrolamiento(caller->account)) {
        return Reply{
            403,
            {{"success", false}, {"requiere_enrolamiento", true}, {"message", kEnrolarPrimero}}};
    }
    return std::move(*caller);
}

// Needs no test of activo, since authenticate has already refused inactive accounts. An
// administrator who still has to enrol gets the 403 of the policy before the role is looked at.
std::variant<CentralService::Caller, Reply>
CentralService::authenticate_admin(const std::string &authorization) {
    auto auth = authenticate(authorization);
    // When authenticate refused, get_if gives null, the condition is false and that refusal is
    // returned unchanged.
    if (const auto *caller = std::get_if<Caller>(&auth);
        caller && caller->account.role != "admin") {
        return refusal(403, kAdminOnly);
    }
    return auth;
}

// The order is deliberate: checks of the body's form, which cost little, then the limits per
// connection and per client, then the throttle, and only then bcrypt. A first call carries the
// password; if the account has the second step and no code came along, it ends with a challenge,
// and a second call brings challenge and code to login_with_code. A password and code sent
// together finish in one call through complete_login.
Reply CentralService::login(const json &body, const std::string &connection,
                            const std::string &cliente) {
    const auto email_in = text_member(body, "email");
    const auto password = text_member(body, "password");
    const auto hardware_id = text_member(body, "hardware_id");
    const auto desafio = text_member(body, "desafio");
    const auto codigo = text_member(body, "codigo");
    // The second call of a sign-in with the second step carries the challenge and the code in
    // place of the password.
    const bool code_step = !password && desafio && !desafio->empty();
    // The e-mail is needed in both calls; a password is needed unless a challenge stands in for
    // it. A body that is not an object ends here too, because text_member gave nothing.
    if (!email_in || email_in->empty() || (!code_step && (!password || password->empty()))) {
        return refusal(400, "Faltan el email o la contraseña");
    }
    if (code_step && (!codigo || trim(*codigo).empty()))
        return refusal(400, "Falta el código de verificación");
    // The length is counted in bytes, not characters. The limit matters because this value is
    // stored as the installation when no installation_id is sent.
    if (!hardware_id || hardware_id->empty() || hardware_id->size() > 200) {
        return refusal(400, "Falta el identificador de la instalación (hardware_id)");
    }
    // Every desktop sends the same hardware_id; its random installation_id tells installations
    // apart. A desktop that sends none is known by its hardware_id.
    std::optional<std::string> installation_id;
    if (!optional_text(body, "installation_id", installation_id) ||
        (installation_id && !check_installation_id(*installation_id))) {
        return refusal(400, "El identificador de la instalación (installation_id) no es válido");
    }
    // A registered server of the clinic names itself by its installation id and proves it with
    // its secret; only then does the answer carry the clinic's database credentials.
    std::optional<std::string> servidor_secreto;
    if (!optional_text(body, "servidor_secreto", servidor_secreto))
        return refusal(400, "El secreto del servidor (servidor_secreto) no es válido");
    // The name under which the challenge and the tokens of this sign-in are stored.
    // installation_id itself is passed on separately, so the server check can still tell whether
    // one was really sent.
    const std::string installation = installation_id.value_or(*hardware_id);
    // Normalised before the throttle and the lookup, so that different spellings of one address
    // share the same failure count and reach the same account.
    const std::string email = normalise_email(*email_in);
    // The connection's ceiling comes first (it bounds the checks of a relaying server's secret
    // too); then the client's: the connection's own unless a registered server names another.
    if (!limiter_.hit("login-conexion", connection, kLoginsPorServidor))
        return refusal(429, kSeguidas);
    // Nothing returned means that the address could not be settled. The sign-in then stops with a
    // 500 rather than being counted under a wrong address.
    const auto counted_as = sign_in_address(connection, cliente, installation_id, servidor_secreto);
    if (!counted_as)
        return refusal(500, "Error interno del servidor central");
    const std::string &address = *counted_as;
    if (!limiter_.hit("login", address, kLoginsPorCliente))
        return refusal(429, kSeguidas);
    // The attempt is reserved before the password is checked, so that simultaneous guesses are
    // refused instead of all passing the wait before the first failure counts.
    auto attempt = throttle_.begin(email, address, clock_());
    // Tested before reserved() because the two refusals differ: here earlier failures impose a
    // wait that can be told in seconds, below another attempt is merely still running.
    if (attempt.wait() > 0) {
        return refusal(429, "Demasiados intentos fallidos. Esperá " +
                                std::to_string(attempt.wait()) +
                                " segundos antes de volver a intentar.");
    }
    if (!attempt.reserved()) {
        return refusal(
            429,
            "Hay otro intento de inicio de sesión en curso para esta cuenta. Esperá unos segundos "
            "y volvé a intentar.");
    }
    // The reservation goes along, so a guess at the code occupies the same account and address as
    // a guess at the password.
    if (code_step) {
        return login_with_code(email, *desafio, *codigo, installation, installation_id,
                               servidor_secreto, address, attempt);
    }
    // The account is copied out in a short step of its own, so the slow bcrypt check below runs
    // outside the store.
    std::optional<Account> account;
    const Reply looked = guarded("el inicio de sesión", [&](CompatConnection &c) {
        account = CentralStore::find_account(c, email);
        return ok_reply("");
    });
    if (looked.status != 200)
        return looked;
    // The check must stand before "&& account": the other way round an unknown e-mail would skip
    // bcrypt and be answered noticeably faster. The final test also makes sure that no match with
    // the decoy can ever count as a sign-in.
    const bool good =
        verify_password(*password, account ? account->password_hash : decoy_hash()) && account;
    // A disabled account gets the answer of a wrong password, so that the answer never confirms
    // a password; it gains no trust for its address either. Nor does that answer tell whether
    // the account has the second step.
    if (!good || !account->activo) {
        attempt.failed(clock_());
        // Only the log tells a disabled account from a wrong password; the client receives the
        // same 401 for both.
        log_line(std::string(good ? "Inicio de sesión de una cuenta desactivada: "
                                  : "Inicio de sesión rechazado: ") +
                 email + " desde " + address);
        return refusal(401, "Email o contraseña incorrectos");
    }
    // Reached only after a correct password, so nobody learns of the second step without it. A
    // code of blanks counts as not sent.
    if (account->dos_pasos && (!codigo || trim(*codigo).empty())) {
        // The password was right: a challenge for the second call. The attempt counts neither as
        // a failure nor as a success, so the address gains no trust before the code.
        const std::string token = new_token();
        const Reply stored = guarded(
            "el inicio de sesión",
            [&](CompatConnection &c) {
                // The challenge is bound to the account and the installation that gave the
                // password. Issued at second 1000, it expires at 1000 + 300 = 1300. Expired ones
                // are cleared on the same occasion, so abandoned sign-ins do not pile up.
                const std::int64_t now = clock_();
                CentralStore::delete_expired_desafios(c, now);
                CentralStore::insert_desafio(
                    c, util::sha256_hex(token),
                    Desafio{account->email, installation, now + kDesafioSegundos, 0});
                return ok_reply("");
            },
            true);
        // Without a stored challenge the second call could not succeed, so none is handed out.
        if (stored.status != 200)
            return stored;
        log_line("Contraseña correcta, falta el código de verificación: " + account->email +
                 " desde " + address);
        // Still a 401: no API token exists yet. The client recognises the second step by
        // requiere_codigo and returns the desafio with the code within vence_en seconds.
        return {401,
                {{"success", false},
                 {"requiere_codigo", true},
                 {"message", kIngreseCodigo},
                 {"desafio", token},
                 {"vence_en", kDesafioSegundos}}};
    }
    std::string how;
    if (account->dos_pasos) {
        // Password and code in one call.
        Codigo checked = Codigo::incorrecto;
        const Reply r = guarded(
            "el inicio de sesión",
            [&](CompatConnection &c) {
                checked = check_code(c, account->email, *codigo);
                return ok_reply("");
            },
            true);
        // A failure of the store is not the user's mistake, so it returns before attempt.failed
        // and does not count against the account.
        if (r.status != 200)
            return r;
        if (checked == Codigo::incorrecto) {
            attempt.failed(clock_());
            log_line("Código de verificación incorrecto: " + account->email + " desde " + address);
            return wrong_code_reply();
        }
        // Goes only to the log line of complete_login, where the use of a recovery code can be
        // told from an ordinary one.
        how = checked == Codigo::recuperacion ? " con un código de recuperación"
                                              : " con código de verificación";
    }
    // Declared only once every factor the account needs has passed. It comes before
    // complete_login, so an error while issuing the tokens does not turn a correct password into a
    // failure.
    attempt.succeeded(clock_());
    return complete_login(*account, installation, installation_id, servidor_secreto, address, how);
}

// Issues the tokens and builds the answer for a sign-in already proven; it checks neither password
// nor code, so callers must have done so. Reading the clinic, admitting the server and writing the
// tokens share one step, and the refusals in it come before the first write.
Reply CentralService::complete_login(const Account &account_in, const std::string &installation,
                                     const std::optional<std::string> &installation_id,
                                     const std::optional<std::string> &servidor_secreto,
                                     const std::string &address, const std::string &how) {
    const Account *account = &account_in;
    const std::string api_token = new_token();
    // An administrator whom the policy asks to enrol receives a token good for the enrolment
    // only: neither the clinic's database credentials nor an upload token.
    const bool enrolment_only = requiere_enrolamiento(*account);
    // Upload tokens go to administrators only: the automatic backups of a clinic use the token its
    // administrator's sign-in left on each desktop.
    const bool uploads = account->role == "admin" && !enrolment_only;
    const std::string backup_token = uploads ? new_token() : "";
    return guarded(
        "el inicio de sesión",
        [&](CompatConnection &c) {
            const auto clinic = CentralStore::find_clinic(c, account->clinica_id);
            // A fault in the stored data and not in the request, hence a 500 and not a 401.
            if (!clinic)
                return refusal(500, "La clínica de la cuenta no existe en el servidor central");
            json reply = {{"api_token", api_token}, {"kdf_salt", clinic->kdf_salt}};
            if (uploads)
                reply["backup_token"] = backup_token;
            // Evaluated from left to right: the secret is looked at only if the clinic has
            // database credentials and the account is not limited to enrolment. Without admission
            // the sign-in still succeeds, just without db_credentials.
            const bool servidor = clinic->db && !enrolment_only &&
                                  server_admitted(c, clinic->id, installation_id, servidor_secreto);
            // A secret was sent and refused. The enrolment case is left out because there the
            // secret was never checked.
            if (clinic->db && !servidor && servidor_secreto && !enrolment_only) {
                log_line("Secreto de servidor rechazado para " + clinic->id + " desde " + address);
            }
            if (servidor) {
                // Decrypted only for an admitted server, so a changed key stops the servers'
                // sign-ins while ordinary desktops continue. The refusal comes before any token is
                // stored.
                const auto password_db = cipher_.decrypt(clinic->db->password);
                if (!password_db) {
                    log_line("No se pudo descifrar la contraseña de base de datos de la clínica " +
                             clinic->id + " (¿cambió la clave de cifrado?)");
                    return refusal(
                        500, "No se pudieron leer las credenciales de base de datos de la clínica");
                }
                reply["db_credentials"] = {{"user", clinic->db->user},
                                           {"password", *password_db},
                                           {"host", clinic->db->host},
                                           {"port", clinic->db->port},
                                           {"database", clinic->db->database}};
            }
            json user = user_object(*account);
            user["clinica_nombre"] = clinic->nombre;
            // The clinic's records are in PostgreSQL and this computer is none of its servers:
            // it works as a window onto one.
            user["requiere_servidor"] = clinic->db.has_value() && !servidor;
            // Tells the client why this token opens only the enrolment; authenticate applies the
            // same test to later calls.
            user["requiere_enrolamiento"] = requiere_enrolamiento(*account);
            // The account's clinic group and its clinics: a desktop belongs to one group and
            // switches only among these.
            user["grupo_id"] = clinic->grupo;
            json clinicas = json::array();
            for (const auto &k : CentralStore::list_clinics_of_group(c, clinic->grupo)) {
                clinicas.push_back({{"id", k.id}, {"nombre", k.nombre}});
            }
            user["clinicas"] = std::move(clinicas);
            reply["user_data"] = std::move(user);
            // One reading of the clock serves both the clearing and the new expiries, so a token
            // written here cannot already count as expired in the same step.
            const std::int64_t now = clock_();
            CentralStore::delete_expired_api_tokens(c, now);
            CentralStore::delete_expired_backup_tokens(c, now,
                                                       config_.backup_token_lifetime.count());
            // The first expiry only: each accepted use moves it to that moment plus the same
            // lifetime, so a session ends after a stretch without use.
            CentralStore::insert_api_token(c, util::sha256_hex(api_token), account->email,
                                           installation, now + config_.token_lifetime.count());
            // Same condition as for the backup_token in the reply, so no upload token is sent
            // without being stored, or stored without being sent.
            if (uploads) {
                CentralStore::replace_backup_token(
                    c, clinic->id, installation, util::sha256_hex(backup_token), account->email,
                    now, now + config_.backup_token_lifetime.count());
            }
            // The dereference of installation_id relies on server_admitted accepting a server only
            // when an id was sent; keep that rule if the admission changes.
            if (servidor) {
                CentralStore::note_server_sign_in(c, clinic->id, *installation_id,
                                                  util::local_timestamp());
            }
            log_line("Inicio de sesión: " + account->email + " desde " + address + how +
                     (servidor ? " (servidor registrado)" : "") +
                     (enrolment_only ? " (solo para activar la verificación en dos pasos)" : ""));
            return ok_reply("Inicio de sesión correcto", std::move(reply));
        },
        true);
}

// Ends only the session that made the call; other sessions of the account and its upload tokens
// remain.
Reply CentralService::logout(const std::string &authorization) {
    auto auth = authenticate(authorization, Alcance::enrolamiento);
    if (auto *refused = std::get_if<Reply>(&auth))
        return *refused;
    const Caller *caller = &std::get<Caller>(auth);
    return guarded("el cierre de sesión", [&](CompatConnection &c) {
        CentralStore::delete_api_token(c, caller->digest);
        return ok_reply("Sesión cerrada");
    });
}

// Answers from the account that authenticate has just loaded, without another read. activo is true
// in each successful answer, since an inactive account has already received a 401.
Reply CentralService::estado(const std::string &authorization) {
    auto auth = authenticate(authorization, Alcance::enrolamiento);
    if (auto *refused = std::get_if<Reply>(&auth))
        return *refused;
    const Account &a = std::get<Caller>(auth).account;
    return ok_reply("", {{"activo", a.activo},
                         {"dos_pasos", a.dos_pasos},
                         {"requiere_enrolamiento", requiere_enrolamiento(a)}});
}

// An administrator may list the clinics of their own group, anyone else only their own clinic. For
// an administrator an unknown clinic is an empty list and not an error.
Reply CentralService::listar_usuarios(const std::string &authorization,
                                      const std::string &clinica_id) {
    auto auth = authenticate(authorization);
    if (auto *refused = std::get_if<Reply>(&auth))
        return *refused;
    const Caller *caller = &std::get<Caller>(auth);
    return guarded("el listado de usuarios", [&](CompatConnection &c) {
        const auto clinic = CentralStore::find_clinic(c, clinica_id);
        if (caller->account.role == "admin") {
            // A clinic the administrator's desktop made joins the group with its first account.
            if (!clinic)
                return ok_reply("La clínica todavía no tiene cuentas",
                                {{"usuarios", json::array()}});
            // The group is compared as stored in the two clinics and never taken from the request.
            const auto own = CentralStore::find_clinic(c, caller->account.clinica_id);
            if (!own || own->grupo != clinic->grupo)
                return refusal(403, kNoRights);
        } else if (clinica_id != caller->account.clinica_id) {
            return refusal(403, kNoRights);
        }
        json usuarios = json::array();
        for (const auto &a : CentralStore::list_accounts(c, clinica_id))
            usuarios.push_back(user_object(a));
        return ok_reply("", {{"usuarios", std::move(usuarios)}});
    });
}

// Form checks and hashing come first; the rights over the clinic are checked in the same step as
// the insertion, so they hold for the data being changed. An unknown clinica_id creates that
// clinic in the caller's group, with the id as its first name.
Reply CentralService::crear_usuario(const std::string &authorization, const std::string &clinica_id,
                                    const json &body) {
    auto auth = authenticate_admin(authorization);
    if (auto *refused = std::get_if<Reply>(&auth))
        return *refused;
    const Caller *caller = &std::get<Caller>(auth);
    if (!body.is_object())
        return refusal(400, "Solicitud inválida: se esperaba un objeto JSON");
    Account a;
    // A missing or non-text member becomes empty text and is left to the checks below, while the
    // three optional fields are refused outright if they have a wrong type.
    a.email = normalise_email(text_member(body, "email").value_or(""));
    const std::string password = text_member(body, "password").value_or("");
    a.role = text_member(body, "role").value_or("");
    std::optional<std::string> notas;
    if (!optional_text(body, "notas", notas) ||
        !optional_text(body, "consultorio", a.consultorio) ||
        !optional_text(body, "medico_asignado", a.medico_asignado)) {
        return refusal(400,
                       "Solicitud inválida: notas, consultorio y medico_asignado deben ser texto");
    }
    a.notas = notas.value_or("");
    // All five checks run before the loop starts; the loop reports the first problem in this
    // order. With a bad e-mail and a bad role, only the e-mail is mentioned.
    for (const auto &problem : {check_clinic_id(clinica_id), check_email(a.email),
                                check_password(password), check_role(a.role), check_lengths(a)}) {
        if (problem)
            return refusal(400, *problem);
    }
    a.clinica_id = clinica_id;
    a.fecha_registro = util::local_timestamp();
    a.password_hash = hash_password(password);
    return guarded(
        "la creación de una cuenta",
        [&](CompatConnection &c) {
            const auto own = CentralStore::find_clinic(c, caller->account.clinica_id);
            if (!own)
                return refusal(403, kNoRights);
            auto clinic = CentralStore::find_clinic(c, clinica_id);
            if (!clinic) {
                // A new id joins the caller's group, never one that names an existing clinic's
                // files.
                if (CentralStore::clinic_id_taken(c, clinica_id))
                    return refusal(403, kNoRights);
                CentralStore::insert_clinic(c, new_clinic(clinica_id, clinica_id, own->grupo));
                // Read back so that the group test below judges the stored clinic. If it cannot be
                // found even now, that test refuses the account.
                clinic = CentralStore::find_clinic(c, clinica_id);
                if (clinic)
                    log_line("Clínica " + clinica_id + " agregada al grupo de " +
                             caller->account.email);
            }
            if (!clinic || clinic->grupo != own->grupo)
                return refusal(403, kNoRights);
            // The store reports a duplicate by returning false instead of throwing, which allows a
            // clear 409 where an exception would end as a 500.
            if (!CentralStore::insert_account(c, a))
                return refusal(409, "Ya existe una cuenta con ese email");
            log_line("Cuenta creada: " + a.email + " (" + a.role + ") en " + clinica_id + " por " +
                     caller->account.email);
            return ok_reply("Usuario " + a.email + " creado", {{"usuario", user_object(a)}});
        },
        true);
}

// The shared gate for changing, disabling and deleting an account: it must exist and its clinic
// must belong to the caller's group. It works on the caller's connection so that check and change
// happen in one step; call it inside that step, not before.
std::variant<Account, Reply> CentralService::managed_account(CompatConnection &c,
                                                             const Caller &caller,
                                                             const std::string &email) const {
    const auto target = CentralStore::find_account(c, normalise_email(email));
    const auto own = CentralStore::find_clinic(c, caller.account.clinica_id);
    const auto theirs = target ? CentralStore::find_clinic(c, target->clinica_id) : std::nullopt;
    if (!target || !own || !theirs || own->grupo != theirs->grupo) {
        // The same answer for a missing account and a foreign one: nobody learns which e-mail
        // addresses other groups use.
        return refusal(404, "No existe esa cuenta en las clínicas que administrás");
    }
    return *target;
}

// An administrator sets the password of an account in the group, their own included; the old
// password is not asked for.
Reply CentralService::cambiar_password(const std::string &authorization, const std::string &email,
                                       const json &body) {
    auto auth = authenticate_admin(authorization);
    if (auto *refused = std::get_if<Reply>(&auth))
        return *refused;
    const Caller *caller = &std::get<Caller>(auth);
    const auto password = text_member(body, "new_password");
    if (!password)
        return refusal(400, "Falta la contraseña nueva");
    if (const auto problem = check_password(*password))
        return refusal(400, *problem);
    const std::string hash = hash_password(*password);
    return guarded(
        "el cambio de contraseña",
        [&](CompatConnection &c) {
            auto managed = managed_account(c, *caller, email);
            if (auto *refused = std::get_if<Reply>(&managed))
                return *refused;
            const Account *target = &std::get<Account>(managed);
            CentralStore::set_password_hash(c, target->email, hash);
            // Sessions and upload tokens issued under the old password end; the caller's own
            // session stays.
            CentralStore::delete_api_tokens_of(c, target->email, caller->digest);
            // No exception is made here: administrators who change their own password keep the
            // current session but lose their upload tokens until the next sign-in issues one.
            CentralStore::delete_backup_tokens_of(c, target->email);
            log_line("Contraseña cambiada: " + target->email + " por " + caller->account.email);
            return ok_reply("Contraseña actualizada");
        },
        true);
}

Reply CentralService::toggle_activo(const std::string &authorization, const std::string &email,
                                    const json &body) {
    auto auth = authenticate_admin(authorization);
    if (auto *refused = std::get_if<Reply>(&auth))
        return *refused;
    const Caller *caller = &std::get<Caller>(auth);
    // The order matters: contains must come before the index, because reading a missing key of a
    // const JSON object is undefined. Only true and false pass; 1 or "true" gives a 400.
    if (!body.is_object() || !body.contains("activo") || !body["activo"].is_boolean()) {
        return refusal(400, "El campo activo debe ser verdadero o falso");
    }
    const bool activo = body["activo"].get<bool>();
    return guarded(
        "el cambio de estado de una cuenta",
        [&](CompatConnection &c) {
            auto managed = managed_account(c, *caller, email);
            if (auto *refused = std::get_if<Reply>(&managed))
                return *refused;
            const Account *target = &std::get<Account>(managed);
            // Both sides are stored addresses, so another spelling in the request does not get
            // past the test. Activating oneself is allowed and changes nothing.
            if (!activo && target->email == caller->account.email) {
                return refusal(400, "No podés desactivar tu propia cuenta");
            }
            CentralStore::set_active(c, target->email, activo);
            // authenticate already refuses a disabled account; removing its tokens as well keeps
            // old sessions and uploads from coming back to life if it is activated again.
            if (!activo) {
                CentralStore::delete_api_tokens_of(c, target->email, "");
                CentralStore::delete_backup_tokens_of(c, target->email);
            }
            log_line(std::string(activo ? "Cuenta activada: " : "Cuenta desactivada: ") +
                     target->email + " por " + caller->account.email);
            return ok_reply(activo ? "Usuario activado" : "Usuario desactivado");
        },
        true);
}

Reply CentralService::eliminar_usuario(const std::string &authorization, const std::string &email) {
    auto auth = authenticate_admin(authorization);
    if (auto *refused = std::get_if<Reply>(&auth))
        return *refused;
    const Caller *caller = &std::get<Caller>(auth);
    return guarded(
        "la eliminación de una cuenta",
        [&](CompatConnection &c) {
            auto managed = managed_account(c, *caller, email);
            if (auto *refused = std::get_if<Reply>(&managed))
                return *refused;
            const Account *target = &std::get<Account>(managed);
            // Tested after managed_account so that the stored address is compared, not the text of
            // the request. The administrator who deletes accounts thus always remains.
            if (target->email == caller->account.email)
                return refusal(400, "No podés eliminar tu propia cuenta");
            CentralStore::delete_account(c, target->email);
            log_line("Cuenta eliminada: " + target->email + " por " + caller->account.email);
            return ok_reply("Usuario eliminado");
        },
        true);
}

} // namespace ostrevia::central
