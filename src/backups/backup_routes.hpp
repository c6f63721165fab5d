#pragma once
// The backup page of the administration group (prefix /admin): the local backups, the secondary
// folder, the cloud upload switch and its credentials, a backup run at once and a restore. Every
// route is for administrators.

#include <ctime>
#include <string>

#include "web/app.hpp"

namespace ostrevia::backup_routes {

// Registers the backup page into the `admin` group, which carries the administrator guard.
void register_routes(web::RouteGroup &admin);

// "512 B", "1,5 KB", "20,0 MB", "1,2 GB".
std::string tamano_legible(long long bytes);
// The local time as DD/MM/YYYY HH:MM.
std::string fecha_legible(std::time_t t);

} // namespace ostrevia::backup_routes
