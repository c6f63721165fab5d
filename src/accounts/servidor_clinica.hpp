#pragma once
// The clinic's servers, seen from this installation. A clinic whose records are in PostgreSQL
// hands its database credentials only to the computers its administrator registered as its
// servers; every other computer of the clinic opens a window onto one of them. This module keeps
// the installation's own server secret (encrypted under the installation key in settings.json,
// never shown), offers the administration section "Servidor de la clínica", and answers in place
// of any page that would need the clinic's records on a computer that is not its server.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "web/app.hpp"

namespace ostrevia::servidor_clinica {

// The installation's secret as a registered server; nothing when it holds none (or it cannot be
// read: then it signs in as any other computer).
std::optional<std::string> secreto();
// Throws std::runtime_error when settings.json cannot be written.
void guardar_secreto(const std::string &secreto);
void olvidar_secreto();

// The answer in place of a page (or a JSON call) that needs the clinic's records, for a session
// that has no access to them (Database::falta_servidor): the sentence kSinServidor, status 409.
web::Response sin_servidor(web::Request &req);

// `inner` followed by the check above, for the route groups whose pages all read the records.
web::Guard con_registros(web::Guard inner);

// The dashboard's section: this installation's id, the clinic's servers as the central server
// lists them (each with its revocation address), whether this computer is one of them, and
// whether the session lacks the records.
nlohmann::ordered_json seccion(web::Request &req, const std::string &clinica_id);

// POST /admin/servidor/registrar and /admin/servidor/{installation_id}/revocar, in the
// administrators' group.
void register_routes(web::RouteGroup &admin);

} // namespace ostrevia::servidor_clinica
