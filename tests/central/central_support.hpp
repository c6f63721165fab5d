#pragma once
// Test helpers for the central account server: the real server object on a free port (HTTP or
// HTTPS) with a clock the test moves, calls to it through the project's HTTP client, throw-away
// certificates made with the openssl command, and running the real program as a child process.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "central/central_service.hpp"
#include "support/http_support.hpp"
#include "support/servers.hpp"
#include "support/test_env.hpp"

namespace ostrevia::testing {

using json = nlohmann::ordered_json;

struct ApiAnswer {
    int status = 0;
    json body;
};

// A server on 127.0.0.1 with its own data folder. `env` holds CENTRAL_* settings; the clock
// starts at a fixed second and moves only with advance(). Its service hashes at the least bcrypt
// cost, so that tests do not spend their time hashing.
class CentralFixture {
  public:
    explicit CentralFixture(std::map<std::string, std::string> env = {},
                            util::LoginThrottle::Limits throttle = {});
    ~CentralFixture();

    central::CentralService &service() { return *service_; }
    const std::string &data_dir() const { return dir_.path(); }
    std::string url() const;
    void advance(std::int64_t seconds) { now_ += seconds; }
    std::int64_t now() const { return now_; }
    // Stops the server and starts a new service and server on the same data folder and storage
    // (the store's tables are created or migrated again).
    void restart();

    // A call with an optional JSON body and bearer token; extra headers as given.
    ApiAnswer call(const std::string &method, const std::string &path,
                   const std::optional<json> &body = std::nullopt, const std::string &token = "",
                   const std::vector<std::pair<std::string, std::string>> &headers = {});
    // The multipart upload as the desktop sends it.
    ApiAnswer upload(const std::string &clinica_id, const std::string &token,
                     const std::string &content, const std::string &meta);
    // Signs in, with the desktop's installation id when one is given; fails the test unless it
    // succeeds.
    json login(const std::string &email, const std::string &password,
               const std::string &hardware_id = "ostrevia-desktop",
               const std::optional<std::string> &installation_id = std::nullopt);

    // Operator set-up, failing the test on a refusal.
    void clinic(const std::string &id, const std::string &nombre,
                const std::optional<central::DbCredentials> &db = std::nullopt);
    void account(const std::string &email, const std::string &password, const std::string &role,
                 const std::string &clinica_id);

    std::string ca_file; // trusted certificate for HTTPS calls

  private:
    TempDir dir_;
    std::atomic<std::int64_t> now_{1'700'000'000};
    util::LoginThrottle::Limits throttle_;
    std::unique_ptr<central::CentralService> service_;
    std::unique_ptr<ServerThread> server_;
    bool tls_ = false;
};

// The settings that put a central server's store on `storage`: none for SQLite files; for
// PostgreSQL, a throw-away schema of the test server, kept in `schema`, as CENTRAL_DATABASE_URL.
std::map<std::string, std::string> storage_env(Backend storage, std::unique_ptr<PgSchema> &schema);

// A self-signed certificate for 127.0.0.1 and its key, written into `dir` by the openssl command.
struct Certificate {
    std::string cert, key;
};
Certificate make_certificate(const std::string &dir);

// Runs a program with an argument vector (no shell), `input` on its standard input, standard
// output and error into `log_path`; gives the exit status (-1 when it could not start).
int run_program(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                const std::string &input, const std::string &log_path);

// The real ostrevia-central serving in the background; stopped (SIGTERM) and waited for when
// destroyed or by stop().
class CentralProcess {
  public:
    CentralProcess(const std::vector<std::string> &args,
                   const std::map<std::string, std::string> &env, std::string log_path);
    ~CentralProcess();
    // The port it announced, waiting for the announcement (with a deadline); -1 when it exited
    // or did not announce one.
    int wait_for_port();
    // Stops it and gives its exit status.
    int stop();
    int pid() const { return pid_; }

  private:
    int pid_ = -1;
    std::string log_path_;
    std::optional<int> status_;
};

// The parts of a URL connection string postgresql://USER:PASSWORD@HOST:PORT/DATABASE, as the
// central server keeps a clinic's credentials.
central::DbCredentials credentials_of(const std::string &dsn);

std::string central_program();
std::string read_all(const std::string &path);

} // namespace ostrevia::testing
