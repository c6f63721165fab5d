/*
 * Sends JSON requests to the license server and turns each answer into a result with a flag, a
 * message and, where there was a usable reply, its JSON. The public operations only choose the
 * method, path and body; one shared function adds the bearer token, performs the call and judges
 * the reply. A missing token, a body that cannot be encoded and a failed connection come back as
 * failures with a text for the user, not as exceptions, so callers test the flag before reading
 * the value.
 */
#include "accounts/license_client.hpp"

#include "core/config.hpp"
#include "util/http_client.hpp"
#include "web/http.hpp"

namespace ostrevia::license_client {

using json = nlohmann::ordered_json;

namespace {

// Eight seconds, used both as the connection limit and as the request limit.
constexpr long kTimeoutMs = 8000;

// Does not leave this file: the request function catches it and returns its text as the failure
// message.
class LicenseServerError : public std::runtime_error {
  public:
    LicenseServerError()
        : std::runtime_error(
              "No hay sesión activa contra el Servidor de Licencias (volvé a loguearte).") {}
};

std::vector<std::pair<std::string, std::string>> _headers(const std::string &token) {
    // An empty token stops the request before anything is sent, instead of sending a bearer header
    // with no credential.
    if (token.empty())
        throw LicenseServerError();
    return {{"Authorization", "Bearer " + token}};
}

} // namespace

// For one path segment at a time: callers add the slashes around it themselves, so a whole path
// must not be passed in.
std::string segmento(const std::string &value) {
    return web::percent_encode(value);
}

// Checks run in order: token, body encoding, connection, reply shape, then success. The first two
// fail without touching the network. A failure that comes after a JSON object was received still
// carries that object, so a caller can read further fields from it, as the clinic switch does with
// "requiere_servidor".
Resultado _request(const std::string &token, const std::string &method, const std::string &path,
                   const std::optional<json> &json_body) {
    const Config &config = current_config();
    util::HttpRequest req;
    req.method = method;
    req.url = config.LICENSE_SERVER_URL + path;
    req.timeout_ms = kTimeoutMs;
    req.connect_timeout_ms = kTimeoutMs;
    req.ca_file = config.LICENSE_SERVER_CA_FILE;
    try {
        req.headers = _headers(token);
    } catch (const LicenseServerError &e) {
        return Resultado::failure(e.what());
    }
    if (json_body) {
        req.headers.emplace_back("Content-Type", "application/json");
        try {
            req.body = json_body->dump();
        } catch (const std::exception &) { // text that is not UTF-8
            return Resultado::failure("Los datos del formulario contienen caracteres no válidos.");
        }
    }
    util::HttpResponse res;
    try {
        res = util::http_request(req);
    } catch (const std::exception &e) {
        return Resultado::failure(
            std::string("No se pudo conectar con el Servidor de Licencias: ") + e.what());
    }
    // Parsing with exceptions off marks bad text as discarded. Such a body becomes an empty object
    // and so ends in the generic message below: an HTML page with status 502 gives "Error del
    // Servidor de Licencias (HTTP 502)". Valid JSON that is not an object, such as [], is reported
    // as an invalid answer instead.
    json reply = json::parse(res.body, nullptr, false);
    if (reply.is_discarded())
        reply = json::object();
    if (!reply.is_object()) {
        return Resultado::failure("Respuesta inválida del Servidor de Licencias (HTTP " +
                                  std::to_string(res.status) + ")");
    }
    // Only a real `true` is a success: any other value (null, 1, "true") is a failure with its
    // message, never an error.
    const auto success = reply.find("success");
    // Both the status and the flag must agree: a 201 with success true is a failure, and so is a
    // 200 without the flag. The type test comes before get<bool>(), which would throw on another
    // type.
    if (res.status == 200 && success != reply.end() && success->is_boolean() &&
        success->get<bool>()) {
        return Resultado::success(std::move(reply));
    }
    const auto msg = reply.find("message");
    if (msg != reply.end() && msg->is_string() && !msg->get<std::string>().empty()) {
        // The reply is copied, not moved, because msg still points into it when the message is
        // read.
        return {false, reply, msg->get<std::string>()};
    }
    return {false, reply,
            "Error del Servidor de Licencias (HTTP " + std::to_string(res.status) + ")"};
}

// A failed request fills only the error. A successful reply without a "usuarios" array leaves the
// list at its default and sets no error, so callers tell the two apart by the error.
ListaUsuarios listar_usuarios(const std::string &token, const std::string &clinica_id) {
    const Resultado r =
        _request(token, "GET", "/api/clinicas/" + segmento(clinica_id) + "/usuarios");
    ListaUsuarios out;
    if (!r.ok) {
        out.error = r.message;
        return out;
    }
    const auto it = r.value->find("usuarios");
    if (it != r.value->end() && it->is_array())
        out.usuarios = *it;
    return out;
}

Resultado crear_usuario(const std::string &token, const std::string &clinica_id,
                        const std::string &email, const std::string &password,
                        const std::string &role, const std::string &notas,
                        const std::optional<std::string> &consultorio,
                        const std::optional<std::string> &medico_asignado) {
    json body = {{"email", email}, {"password", password}, {"role", role}, {"notas", notas}};
    // An absent value is sent as an explicit null, so both keys are present in every body.
    body["consultorio"] = consultorio ? json(*consultorio) : json(nullptr);
    body["medico_asignado"] = medico_asignado ? json(*medico_asignado) : json(nullptr);
    return _request(token, "POST", "/api/clinicas/" + segmento(clinica_id) + "/usuarios", body);
}

Resultado cambiar_password(const std::string &token, const std::string &email,
                           const std::string &new_password) {
    return _request(token, "POST", "/api/usuarios/" + segmento(email) + "/cambiar_password",
                    json{{"new_password", new_password}});
}

// Sends the wanted state rather than a request to flip it, so repeating the call asks for the same
// state again.
Resultado toggle_activo(const std::string &token, const std::string &email, bool activo) {
    return _request(token, "POST", "/api/usuarios/" + segmento(email) + "/toggle_activo",
                    json{{"activo", activo}});
}

Resultado eliminar_usuario(const std::string &token, const std::string &email) {
    // No body is passed, so the POST goes out without a Content-Type header.
    return _request(token, "POST", "/api/usuarios/" + segmento(email) + "/eliminar");
}

Resultado revocar_backup_token(const std::string &token, const std::string &clinica_id) {
    return _request(token, "POST",
                    "/api/clinicas/" + segmento(clinica_id) + "/backup_token/revocar");
}

Resultado listar_servidores(const std::string &token, const std::string &clinica_id) {
    return _request(token, "GET", "/api/clinicas/" + segmento(clinica_id) + "/servidores");
}

Resultado registrar_servidor(const std::string &token, const std::string &clinica_id,
                             const std::string &installation_id, const std::string &nombre) {
    return _request(token, "POST", "/api/clinicas/" + segmento(clinica_id) + "/servidores",
                    json{{"installation_id", installation_id}, {"nombre", nombre}});
}

Resultado revocar_servidor(const std::string &token, const std::string &clinica_id,
                           const std::string &installation_id) {
    return _request(token, "POST",
                    "/api/clinicas/" + segmento(clinica_id) + "/servidores/" +
                        segmento(installation_id) + "/revocar");
}

Resultado credenciales_clinica(const std::string &token, const std::string &clinica_id,
                               const std::string &installation_id,
                               const std::optional<std::string> &servidor_secreto) {
    json body = {{"installation_id", installation_id}};
    // Unlike the null fields of a new user, the key is left out altogether when this installation
    // has no secret.
    if (servidor_secreto)
        body["servidor_secreto"] = *servidor_secreto;
    return _request(token, "POST", "/api/clinicas/" + segmento(clinica_id) + "/credenciales", body);
}

// The path names no account: here and in the next three calls the token alone tells the server
// whose account is meant.
Resultado estado_cuenta(const std::string &token) {
    return _request(token, "GET", "/api/auth/estado");
}

Resultado iniciar_2fa(const std::string &token, const std::string &password) {
    return _request(token, "POST", "/api/auth/2fa/iniciar", json{{"password", password}});
}

// Only the code travels; the secret it belongs to is not part of the request.
Resultado confirmar_2fa(const std::string &token, const std::string &codigo) {
    return _request(token, "POST", "/api/auth/2fa/confirmar", json{{"codigo", codigo}});
}

Resultado desactivar_2fa(const std::string &token, const std::string &password,
                         const std::string &codigo) {
    return _request(token, "POST", "/api/auth/2fa/desactivar",
                    json{{"password", password}, {"codigo", codigo}});
}

// Names the account by e-mail in the path and sends neither password nor code, whereas turning the
// step off on one's own account takes both.
Resultado restablecer_2fa(const std::string &token, const std::string &email) {
    return _request(token, "POST", "/api/usuarios/" + segmento(email) + "/2fa/restablecer");
}

} // namespace ostrevia::license_client
