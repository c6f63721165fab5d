#pragma once
// PostgreSQL connection strings for the client programs: the password is taken out, so that it
// never appears on a command line, and handed over separately for PGPASSWORD.

#include <optional>
#include <string>

namespace ostrevia::backups {

struct PgConnection {
    std::string conninfo;                // every setting of the original but the password
    std::optional<std::string> password; // decoded (percent escapes of a URI undone)
};

// Accepts both forms libpq accepts (postgresql:// URIs and key=value lists). Throws
// std::invalid_argument with libpq's message when the text is not a connection string.
PgConnection split_password(const std::string &dsn);

} // namespace ostrevia::backups
