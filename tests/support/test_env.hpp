#pragma once
// Temporary data directories, test configurations and the PostgreSQL fixture.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "support/servers.hpp"

namespace ostrevia::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The names of the entries of a folder, sorted; none when it cannot be read.
std::vector<std::string> names_in(const std::string &dir);

// A clinic database of this version's schema at `path` (its folders made), holding `rows` rows
// of the download audit by the user `usuario`: a database whose backup a restore accepts.
void make_clinic_database(const std::string &path, int rows, const std::string &usuario = "m");
// Runs the statements `sql` on the SQLite file at `path` (made when missing) through a plain
// connection, as someone editing the file by hand would; an error fails the current test.
void run_sql(const std::string &path, const std::string &sql);
// The download audit rows of the SQLite file at `path` by `usuario` (every user's when empty).
long long audit_rows(const std::string &path, const std::string &usuario = "");

// What a shell command writes on its standard output; `status`, when given, receives its wait
// status. A command that cannot be started fails the current test.
std::string command_output(const std::string &command, int *status = nullptr);

// The project's source folder (the checkout the tests were built from).
std::string source_dir();

// A development-run configuration whose program folder (and so data directory) is `dir`, with
// exactly the given environment.
Config make_config(const std::string &dir, std::map<std::string, std::string> env = {});
// Builds a configuration and installs it as the running program's.
std::shared_ptr<const Config> install_test_config(const std::string &dir,
                                                  std::map<std::string, std::string> env = {});

// Runs a script with the Debian Python, whose `cryptography` package is an independent Fernet
// and PBKDF2 implementation; gives its standard output without the trailing line ends, and fails
// the current test when the script does not exit with 0.
std::string run_python(const std::string &script);

// The connection string of the test PostgreSQL server for the running case: through PgBouncer
// (OSTREVIA_TEST_PGBOUNCER_DSN) when the case declared pgbouncer, else OSTREVIA_TEST_PG_DSN; or
// nothing.
std::optional<std::string> postgres_admin_dsn();
// Skips the current case when no server is configured, and fails it instead under CI; fails a
// case that did not declare that it needs the server (servers.hpp).
#define OSTREVIA_REQUIRE_POSTGRES()                                                                \
    OSTREVIA_REQUIRE_SERVERS_(postgres, ::ostrevia::testing::postgres_admin_dsn().has_value())

// A schema of its own on the test server, dropped at the end; `dsn()` connects with that schema
// as the search path, so tests never see each other's tables. Through PgBouncer the schema
// belongs to a role of the same name instead. Fails a case that did not declare PostgreSQL.
class PgSchema {
  public:
    // `own_role`: the schema belongs to a new role of the same name (with a password in the
    // DSN), whose default search path starts with it, so that a connection string without
    // options (as the desktop builds from the central server's credentials) lands in it. Through
    // PgBouncer every schema is made so.
    explicit PgSchema(bool own_role = false);
    ~PgSchema();
    PgSchema(const PgSchema &) = delete;
    PgSchema &operator=(const PgSchema &) = delete;
    const std::string &dsn() const { return dsn_; }
    const std::string &name() const { return name_; }

  private:
    std::string name_;
    std::string dsn_;
    bool own_role_ = false;
};

} // namespace ostrevia::testing
