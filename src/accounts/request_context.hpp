#pragma once
// The clinic context of a signed-in request: built by the guard that admits the request from its
// user and session, set on the request, and read back by the handler, which hands it (or the
// store made from it) to every store, client and writer it calls. Nothing below this layer reads
// a session.

#include <optional>
#include <string>

#include "clinical/database.hpp"
#include "db/clinic_context.hpp"
#include "web/http.hpp"

namespace ostrevia {
struct Config;
}

namespace ostrevia::request_context {

// What the context needs of the configuration, copied so that a guard outlives no Config.
struct Lugares {
    std::string data_dir;
    std::string postgres_dsn; // the configured PostgreSQL database, when that is the backend
    static Lugares of(const Config &config);
};

// Where the records of `clinica_id` live on this installation: `dsn` when given (the clinic's
// credentials, from a sign-in or the device registry), else the configured PostgreSQL database
// when that is the backend, else the clinic's SQLite file under the data directory.
Registros records_of(const Lugares &lugares, const std::string &clinica_id,
                     const std::optional<std::string> &dsn);

// The context of a signed-in request: its user, the session's active clinic, the records as the
// session reached them (its `db_url`, or none at all for a computer that received no credentials
// of a clinic on PostgreSQL), and the central server's token.
ClinicContext from_session(const Lugares &lugares, const web::Request &req);

// `inner` (a guard that admits signed-in requests), then the context built and set on the
// request before the handler runs.
web::Guard guard(const Config &config, web::Guard inner);

// The context the guard set; throws std::logic_error for a request no such guard admitted.
const ClinicContext &of(const web::Request &req);
// The store of the request's clinic.
Database records(const web::Request &req);

} // namespace ostrevia::request_context
