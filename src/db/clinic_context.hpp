#pragma once
// The clinic a call serves, as plain values: who asks, which clinic, where its records live and
// whether this computer may open them, and the central server's token. The layer that admits a
// user builds one and hands it to every store, client and writer the work calls; work on its own
// (the backup thread, jobs, start-up) builds the one it needs. Nothing here knows where the
// values came from.

#include <string>

namespace ostrevia {

// Where one clinic's records live: a PostgreSQL database when `dsn` is not empty, else the
// SQLite file `sqlite_path`.
struct Registros {
    std::string sqlite_path;
    std::string dsn;
    // False when the records are in a PostgreSQL database whose credentials this computer did
    // not receive (it is none of the clinic's registered servers): no store opens anything then.
    bool accesibles = true;

    bool postgresql() const { return !dsn.empty(); }
    bool operator==(const Registros &) const = default;
};

struct ClinicContext {
    std::string usuario;        // the signed-in user's username; empty outside a request
    std::string clinica_id;     // the active clinic
    std::string clinica_nombre; // its name, as shown
    Registros registros;
    std::string central_token; // bearer token for the central server; empty without one
};

} // namespace ostrevia
