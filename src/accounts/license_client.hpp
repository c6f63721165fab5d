#pragma once
// Calls to the central account server made by the signed-in user's pages, each authorised with
// the bearer token it is given (the clinic context's `central_token`). Nothing leaves as an error:
// every failure becomes a Spanish message; an empty token fails without a call.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace ostrevia::license_client {

// Each call gives the server's reply object as the value on success (and on a refusal that
// came with one), and the message for the user on failure.
using Resultado = Result<nlohmann::ordered_json>;

struct ListaUsuarios {
    nlohmann::ordered_json usuarios = nlohmann::ordered_json::array();
    std::optional<std::string> error;
};

Resultado _request(const std::string &token, const std::string &method, const std::string &path,
                   const std::optional<nlohmann::ordered_json> &json_body = std::nullopt);

ListaUsuarios listar_usuarios(const std::string &token, const std::string &clinica_id);
Resultado crear_usuario(const std::string &token, const std::string &clinica_id,
                        const std::string &email, const std::string &password,
                        const std::string &role, const std::string &notas = "",
                        const std::optional<std::string> &consultorio = std::nullopt,
                        const std::optional<std::string> &medico_asignado = std::nullopt);
Resultado cambiar_password(const std::string &token, const std::string &email,
                           const std::string &new_password);
Resultado toggle_activo(const std::string &token, const std::string &email, bool activo);
Resultado eliminar_usuario(const std::string &token, const std::string &email);
Resultado revocar_backup_token(const std::string &token, const std::string &clinica_id);
// The clinic's registered servers: the list (`servidores`), a registration (its reply carries
// the new `secreto`) and a revocation.
Resultado listar_servidores(const std::string &token, const std::string &clinica_id);
Resultado registrar_servidor(const std::string &token, const std::string &clinica_id,
                             const std::string &installation_id, const std::string &nombre);
Resultado revocar_servidor(const std::string &token, const std::string &clinica_id,
                           const std::string &installation_id);

// The database credentials of a clinic of the bearer's group, asked by this installation as one
// of the clinic's registered servers (its id and secret): the reply's `db_credentials` (null for a
// clinic whose records are not in PostgreSQL). A refusal carries `requiere_servidor` true when
// the installation is none of the clinic's servers.
Resultado credenciales_clinica(const std::string &token, const std::string &clinica_id,
                               const std::string &installation_id,
                               const std::optional<std::string> &servidor_secreto);

// The signed-in account's state (`activo`, `dos_pasos`, `requiere_enrolamiento`) and its second
// sign-in step: a new secret (`secreto`, `otpauth`), given for the account's password, pending
// until a code confirms it (the reply carries `codigos_recuperacion`, once), and turning it off
// with the password and a code.
Resultado estado_cuenta(const std::string &token);
Resultado iniciar_2fa(const std::string &token, const std::string &password);
Resultado confirmar_2fa(const std::string &token, const std::string &codigo);
Resultado desactivar_2fa(const std::string &token, const std::string &password,
                         const std::string &codigo);
// An administrator turns another account's second step off (a lost phone).
Resultado restablecer_2fa(const std::string &token, const std::string &email);

// One path segment: everything but ASCII letters, digits and "-._~" percent-encoded.
std::string segmento(const std::string &value);

} // namespace ostrevia::license_client
