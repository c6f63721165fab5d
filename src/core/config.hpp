#pragma once
// Configuration of one run of the application: built once at start, read-only afterwards.

#include <chrono>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace ostrevia {

// A view of the environment variables. Bound to the process environment for real runs; a plain
// map for tests, so that a test never reads or changes the real environment.
class Environment {
  public:
    static Environment process();
    static Environment from_map(std::map<std::string, std::string> vars);

    std::optional<std::string> get(const std::string &name) const;
    // Sets the variable only when it is not defined yet (the caller's environment always wins).
    void set_if_absent(const std::string &name, const std::string &value);

  private:
    Environment() = default;
    bool process_ = false;
    std::map<std::string, std::string> vars_;
};

// Start-up failure: the message is shown to the person starting the program.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ConfigSources {
    std::string program_dir; // folder of the program's own files (.env, VERSION)
    // Folder that holds app/templates and app/static: the installed resource folder of a
    // packaged build, the source tree's src/ in a development build.
    std::string resource_dir;
    bool packaged = false; // packaged build: data directory in the user's data folder
    Environment env = Environment::process();
    // Where the start-up warnings go (standard output by default).
    std::ostream *out = nullptr;
};

struct Config {
    std::string SECRET_KEY;
    std::string APP_VERSION;
    std::string UPDATE_CHECK_REPO;
    std::string DATA_DIR;
    std::string DATABASE_PATH;
    std::string USERS_DATABASE_PATH;
    std::string POSTGRES_DSN;
    std::string DATABASE_BACKEND; // "sqlite" or "postgresql", in lower case
    std::string BACKUP_DIR;
    long long BACKUP_INTERVAL = 1800;
    // Seconds from assembly to the first automatic backup.
    long long BACKUP_FIRST_DELAY = 120;
    // Seconds pg_dump or psql may run before they are ended.
    long long BACKUP_PG_TIMEOUT = 3600;
    int MAX_BACKUPS = 20;
    // Seconds a cloud upload may move less than 1 KiB/s before it is given up.
    long long CLOUD_UPLOAD_STALL_SECONDS = 60;
    std::string PG_DUMP_PATH;
    std::string PSQL_PATH;
    std::chrono::seconds PERMANENT_SESSION_LIFETIME{8 * 3600};
    // A sign-in ends this long after it happened, however active the session was.
    std::chrono::seconds SESSION_ABSOLUTE_LIFETIME{24 * 3600};
    // Seconds a client has to send a whole request (line, headers and a small body; a large
    // body may take longer while it keeps arriving).
    std::chrono::seconds REQUEST_READ_DEADLINE{10};
    // Connections one client address may hold open at once (a browser keeps up to six, each TV
    // screen one, and the computers of a clinic may share one address); more are refused at once.
    // The addresses of TRUSTED_PROXIES are not bounded.
    long long MAX_CONNECTIONS_PER_ADDRESS = 32;
    // Addresses whose X-Forwarded-* headers are believed (the reverse proxy in front). None unless
    // configured: on a shared computer any local program could otherwise choose the address its
    // sign-in attempts are counted under.
    std::vector<std::string> TRUSTED_PROXIES;
    bool SESSION_COOKIE_SECURE = false;
    bool SESSION_COOKIE_HTTPONLY = true;
    std::string SESSION_COOKIE_SAMESITE = "Lax";
    std::string LICENSE_SERVER_URL;
    // Certificate authority (PEM file) trusted for the central server besides the system's, for a
    // server with the operator's own certificate; empty: the system's only.
    std::string LICENSE_SERVER_CA_FILE;
    std::string WIREGUARD_SERVER_PUBKEY;
    std::string WIREGUARD_ENDPOINT;
    std::string RPI_TV_BASE_HOST;
    std::string RPI_SSH_DEFAULT_USER;
    std::string RPI_SSH_DEFAULT_PASSWORD;
    // Port of the TV devices' SSH servers (22; tests point it at their own server).
    int RPI_SSH_PORT = 22;
    // The WireGuard programs that VPN enrolment runs (names looked up on the search path, or
    // paths).
    std::string WG_PATH;
    std::string WG_QUICK_PATH;
    // The speech program that says the waiting room's calls (`espeak-ng`, looked up on the
    // search path, or a path).
    std::string ESPEAK_NG_PATH;
    // The folder of Debian's Chart.js (libjs-chart.js), served to the statistics pages as
    // /static/chartjs/…
    std::string CHARTJS_DIR = "/usr/share/javascript/chart.js";
    std::string UPLOAD_FOLDER;
    long long MAX_CONTENT_LENGTH = 16 * 1024 * 1024;
    std::string APP_BASE_URL;
    std::string TIMEZONE = "America/Argentina/Buenos_Aires";

    bool packaged = false;
    std::string program_dir;
    std::string resource_dir;
    // The environment as the configuration saw it, .env included. Other modules that read
    // variables of their own (FERNET_KEY) read them here.
    Environment env = Environment::from_map({});

    // Builds the configuration: loads .env, decides and creates the data directory, obtains
    // SECRET_KEY, reads VERSION. Throws ConfigError on a start-up failure.
    static Config load(ConfigSources sources);
    // The sources of the running program and the process environment: the installed resource
    // folder when the program runs from an installation (see installed_resource_dir), the source
    // folder of this build otherwise.
    static ConfigSources build_sources();

    // Whether the clinical databases live in PostgreSQL (DATABASE_BACKEND).
    bool uses_postgresql() const { return DATABASE_BACKEND == "postgresql"; }
};

// True for the server part of a TV address (RPI_TV_BASE_HOST, or one typed for a device): a host
// name or address ("-" allowed) with an optional port, then path segments; no scheme, no blank.
bool valid_tv_base_host(const std::string &host);

// The installed resource folder of a program in `program_folder`: `../share/ostrevia` from it,
// when that holds the application's templates; nullopt otherwise (a development build).
std::optional<std::string> installed_resource_dir(const std::string &program_folder);

// The configuration of the running program. `install` is called once at start (and by each test
// with its own configuration); `current` throws when none was installed.
void install_config(std::shared_ptr<const Config> config);
const Config &current_config();
bool has_config();
// Counts installations: a service made for one configuration can tell that another replaced it.
unsigned long config_generation();

// Restricts what the process creates to its owner (umask 077): the data directory holds patients'
// records and the installation's keys.
void restrict_created_files();

// Helpers shared with the other configuration readers.
using util::to_lower;
using util::trim;
// Adds the variables of a .env file (NAME=value lines) to `env` without overriding any; a
// missing file adds nothing. Throws ConfigError when the file cannot be read or is not UTF-8.
void load_dotenv(const std::string &path, Environment &env);

} // namespace ostrevia
