#include "central_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "central/central_api.hpp"
#include "util/http_client.hpp"

extern char **environ;

namespace ostrevia::testing {

CentralFixture::CentralFixture(std::map<std::string, std::string> env,
                               util::LoginThrottle::Limits throttle)
    : throttle_(throttle) {
    tls_ = env.count("CENTRAL_TLS_CERT") > 0;
    const auto config =
        central::CentralConfig::load(dir_.path(), Environment::from_map(std::move(env)));
    service_ = std::make_unique<central::CentralService>(
        config, [this] { return now_.load(); }, throttle_, password_hash::kMinimumCost);
    server_ = std::make_unique<ServerThread>(central::create_central_app(*service_));
}

void CentralFixture::restart() {
    server_.reset();
    const central::CentralConfig config = service_->config();
    service_.reset();
    service_ = std::make_unique<central::CentralService>(
        config, [this] { return now_.load(); }, throttle_, password_hash::kMinimumCost);
    server_ = std::make_unique<ServerThread>(central::create_central_app(*service_));
}

CentralFixture::~CentralFixture() {
    server_.reset();
}

std::string CentralFixture::url() const {
    // The port is asked of the current server each time, so addresses stay right after restart().
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_->port());
}

ApiAnswer CentralFixture::call(const std::string &method, const std::string &path,
                               const std::optional<json> &body, const std::string &token,
                               const std::vector<std::pair<std::string, std::string>> &headers) {
    util::HttpRequest req;
    req.method = method;
    req.url = url() + path;
    req.ca_file = ca_file;
    req.timeout_ms = 20000;
    req.headers = headers;
    if (body) {
        req.body = body->dump();
        req.headers.emplace_back("Content-Type", "application/json");
    }
    if (!token.empty())
        req.headers.emplace_back("Authorization", "Bearer " + token);
    const auto res = util::http_request(req);
    // With exceptions turned off, a body that is not JSON becomes a discarded value, so a test can
    // still check the status.
    return {static_cast<int>(res.status), json::parse(res.body, nullptr, false)};
}

ApiAnswer CentralFixture::upload(const std::string &clinica_id, const std::string &token,
                                 const std::string &content, const std::string &meta) {
    util::HttpRequest req;
    req.method = "POST";
    req.url = url() + "/api/backups/" + clinica_id + "/upload";
    req.ca_file = ca_file;
    req.timeout_ms = 60000;
    req.headers.emplace_back("Authorization", "Bearer " + token);
    req.multipart = {{"file", content, "historia.db.enc", "application/octet-stream"},
                     {"meta", meta, "", ""}};
    const auto res = util::http_request(req);
    return {static_cast<int>(res.status), json::parse(res.body, nullptr, false)};
}

json CentralFixture::login(const std::string &email, const std::string &password,
                           const std::string &hardware_id,
                           const std::optional<std::string> &installation_id) {
    json body = {{"email", email}, {"password", password}, {"hardware_id", hardware_id}};
    if (installation_id)
        body["installation_id"] = *installation_id;
    const auto r = call("POST", "/api/auth/login", body);
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function
    // returning json.
    EXPECT_EQ(r.status, 200) << email << ": " << r.body.dump();
    EXPECT_EQ(r.body.value("success", false), true);
    return r.body;
}

void CentralFixture::clinic(const std::string &id, const std::string &nombre,
                            const std::optional<central::DbCredentials> &db) {
    const auto r = service_->crear_clinica(id, nombre, db);
    // ASSERT leaves only this helper; the calling test runs on, with the failure recorded.
    ASSERT_TRUE(r.ok) << r.message;
}

void CentralFixture::account(const std::string &email, const std::string &password,
                             const std::string &role, const std::string &clinica_id) {
    const auto r =
        service_->crear_cuenta(email, password, role, clinica_id, "", std::nullopt, std::nullopt);
    ASSERT_TRUE(r.ok) << r.message;
}

std::map<std::string, std::string> storage_env(Backend storage, std::unique_ptr<PgSchema> &schema) {
    // For SQLite, schema is left as the caller passed it.
    if (storage == Backend::sqlite)
        return {};
    schema = std::make_unique<PgSchema>();
    return {{"CENTRAL_DATABASE_URL", schema->dsn()}};
}

Certificate make_certificate(const std::string &dir) {
    Certificate c{dir + "/cert.pem", dir + "/key.pem"};
    const int rc =
        run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", c.key,
                     "-out", c.cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                     "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                    {}, "", dir + "/openssl.log");
    EXPECT_EQ(rc, 0) << read_all(dir + "/openssl.log");
    return c;
}

namespace {

// posix_spawn with standard input from `input_path` (or /dev/null) and both outputs to `log_path`.
int spawn(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
          const std::string &input_path, const std::string &log_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(
        &actions, 0, input_path.empty() ? "/dev/null" : input_path.c_str(), O_RDONLY, 0);
    // O_APPEND keeps what an earlier run wrote to the same log.
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // Has to follow the opening of descriptor 1, since the actions run in the order added; both
    // outputs then share one file offset.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e) {
        const std::string item(*e);
        const std::string name = item.substr(0, item.find('='));
        // Inherited CENTRAL_ settings are dropped so the developer's shell cannot change a test,
        // and names given in env are skipped so that no variable appears twice.
        if (name.rfind("CENTRAL_", 0) == 0 || env.count(name))
            continue;
        env_text.push_back(item);
    }
    for (const auto &[k, v] : env)
        env_text.push_back(k + "=" + v);
    // These arrays only point into argv and env_text, so env_text must be complete first: growing
    // it later could move its strings.
    std::vector<char *> args, envp;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const auto &e : env_text)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // Looks the program up in PATH, which lets callers pass a bare "openssl". Failure comes back
    // as an error number, not through errno.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int wait_status(int pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    // Follows the shell convention: exit code 3 gives 3, and death by SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int run_program(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                const std::string &input, const std::string &log_path) {
    const std::string input_path = log_path + ".in";
    // The temporary stream closes at the end of this statement, so the input is on disk before the
    // child opens it. A file also avoids feeding a pipe while the child runs.
    std::ofstream(input_path, std::ios::binary) << input;
    const int pid = spawn(argv, env, input_path, log_path);
    if (pid <= 0)
        return -1;
    const int status = wait_status(pid);
    ::unlink(input_path.c_str());
    return status;
}

CentralProcess::CentralProcess(const std::vector<std::string> &args,
                               const std::map<std::string, std::string> &env, std::string log_path)
    : log_path_(std::move(log_path)) {
    std::vector<std::string> argv{central_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, env, "", log_path_);
}

CentralProcess::~CentralProcess() {
    stop();
}

int CentralProcess::wait_for_port() {
    static const std::regex announced(R"(escuchando en https?://[^:]+:(\d+)/)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::smatch m;
        const std::string log = read_all(log_path_);
        // The first match wins, so the log must not already hold an announcement from an earlier
        // process.
        if (std::regex_search(log, m, announced))
            return std::stoi(m[1].str());
        int status = 0;
        // WNOHANG checks for an early exit without blocking, which ends the wait at once instead
        // of at the deadline.
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // The child is reaped, so its id may be reused; clearing it keeps stop() from
            // signalling another process, while status_ still holds the result.
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

int CentralProcess::stop() {
    // Skipped when the child was already reaped or never started, so repeated calls, including the
    // destructor's, return the saved status or -1.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        status_ = wait_status(pid_);
        pid_ = -1;
    }
    return status_.value_or(-1);
}

std::string central_program() {
    return OSTREVIA_CENTRAL_BIN;
}

std::string read_all(const std::string &path) {
    // A file that cannot be opened yields an empty string, which lets wait_for_port() poll before
    // the log exists.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

central::DbCredentials credentials_of(const std::string &dsn) {
    const auto scheme = dsn.find("://") + 3;
    const auto colon = dsn.find(':', scheme);
    const auto at = dsn.find('@', colon);
    const auto slash = dsn.find('/', at);
    const std::string host_port = dsn.substr(at + 1, slash - at - 1);
    const auto port = host_port.rfind(':');
    std::string database = dsn.substr(slash + 1);
    database = database.substr(0, database.find('?'));
    return {host_port.substr(0, port), port == std::string::npos ? "" : host_port.substr(port + 1),
            database, dsn.substr(scheme, colon - scheme), dsn.substr(colon + 1, at - colon - 1)};
}

} // namespace ostrevia::testing
