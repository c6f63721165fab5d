#pragma once
// Administration pages of the clinical record (route group `admin`, for administrators): the
// record access log with its filters and CSV export, and the deleted records with their restore.
// They show who read or deleted what and when, never a consultation's clinical texts.

#include "web/app.hpp"

namespace ostrevia::registros_admin {

// Registers /auditoria, /auditoria.csv, /registros_eliminados and
// /registros_eliminados/{id}/restaurar into `group`, which carries the administrator guard.
void register_routes(web::RouteGroup &group);

} // namespace ostrevia::registros_admin
