/*
 * Turns the process environment, an optional .env file and the program's own folder into one
 * Config, and holds the one in force for the whole process. Config::build_sources picks the
 * folders, Config::load fills in the settings, and install_config publishes the result for
 * current_config. Inside load the order counts: .env comes first because later steps read
 * variables from it, then the data directory, then the key that is kept in that directory. A
 * setting that fails its check ends the load with ConfigError. The published pointer and its
 * generation counter are guarded by one mutex.
 */
#include "core/config.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <vector>

#include "util/files.hpp"
#include "util/random.hpp"

namespace fs = std::filesystem;

namespace ostrevia {

namespace {

// Removes the whole run of `c` at each end and leaves those inside: with c = '"', `""a"b"` gives
// `a"b`. A text made only of `c` gives an empty one.
std::string strip_chars(const std::string &s, char c) {
    const auto b = s.find_first_not_of(c);
    if (b == std::string::npos)
        return "";
    const auto e = s.find_last_not_of(c);
    return s.substr(b, e - b + 1);
}

// Drops every slash at the end, so "a//" and "a" become the same address; a text of slashes alone
// becomes empty.
std::string rstrip_slashes(std::string s) {
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

} // namespace

// Reads .env into the environment view; see the README for the accepted syntax.
void load_dotenv(const std::string &path_text, Environment &env) {
    const fs::path path(path_text);
    // With an error code, exists does not throw: a path that cannot be examined counts as a
    // missing file.
    std::error_code ec;
    if (!fs::exists(path, ec))
        return;
    std::string content;
    if (!util::read_file(path.string(), content)) {
        throw ConfigError("No se pudo leer el archivo de configuración " + path.string());
    }
    // The whole text is checked before any line is applied, so a rejected file leaves the
    // environment as it was.
    if (!util::is_valid_utf8(content)) {
        throw ConfigError("El archivo de configuración " + path.string() +
                          " no es texto UTF-8 válido");
    }
    // A UTF-8 byte order mark would otherwise become part of the first variable's name, and that
    // variable would not be found.
    if (content.rfind("\xEF\xBB\xBF", 0) == 0)
        content.erase(0, 3);
    std::istringstream lines(content);
    std::string raw;
    while (std::getline(lines, raw)) {
        const std::string line = trim(raw);
        if (line.empty() || line[0] == '#')
            continue;
        // Only the first "=" separates name and value, so POSTGRES_DSN=host=db port=5432 keeps
        // "host=db port=5432" as its value. A line with no "=" is skipped.
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string name = trim(line.substr(0, eq));
        if (name.empty())
            continue;
        std::string value = trim(line.substr(eq + 1));
        // Double quotes go first and single ones second, without asking for pairs: "'a'" ends as
        // a, while '"a"' keeps its inner double quotes. A "#" after a value stays part of it,
        // since comments are recognised only at the start of a line.
        value = strip_chars(strip_chars(value, '"'), '\'');
        // When the file repeats a name, its first line wins, because by the second one the
        // variable already exists.
        env.set_if_absent(name, value);
    }
}

namespace {

// A development run keeps its data beside the program; a packaged one uses the user's data folder
// for the platform. On Linux with HOME=/home/u and XDG_DATA_HOME unset or empty, that is
// /home/u/.local/share/Ostrevia.
fs::path decide_data_dir(const ConfigSources &src) {
    if (!src.packaged)
        return fs::path(src.program_dir);
    const auto home = src.env.get("HOME").value_or("");
#if defined(__APPLE__)
    return fs::path(home) / "Library" / "Application Support" / "Ostrevia";
#elif defined(_WIN32)
    const auto appdata = src.env.get("APPDATA").value_or("");
    const fs::path base =
        appdata.empty() ? fs::path(home) / "AppData" / "Roaming" : fs::path(appdata);
    return base / "Ostrevia";
#else
    const auto xdg = src.env.get("XDG_DATA_HOME").value_or("");
    const fs::path base = xdg.empty() ? fs::path(home) / ".local" / "share" : fs::path(xdg);
    return base / "Ostrevia";
#endif
}

fs::path ensure_data_dir(const ConfigSources &src) {
    const fs::path dir = decide_data_dir(src);
    std::error_code ec;
    fs::create_directories(dir, ec);
    // A directory that already exists is no error for create_directories; the second test refuses
    // a path that is there but is something else. It runs only when ec is clear, so the message
    // can tell the two cases apart.
    if (ec || !fs::is_directory(dir)) {
        throw ConfigError("No se pudo crear el directorio de datos " + dir.string() + ": " +
                          (ec ? ec.message() : std::string("no es una carpeta")));
    }
    return dir;
}

// Looks in the environment, then in .secret_key, and makes a new key only when both give nothing
// but blanks. A key file that exists but cannot be read stops the start instead of being replaced,
// since a new key would not match the one used by earlier runs.
std::string obtain_secret_key(const ConfigSources &src, const fs::path &data_dir,
                              std::ostream &out) {
    const std::string from_env = trim(src.env.get("SECRET_KEY").value_or(""));
    if (!from_env.empty())
        return from_env;

    const fs::path key_path = data_dir / ".secret_key";
    std::error_code ec;
    if (fs::exists(key_path, ec)) {
        std::string content;
        if (!util::read_file(key_path.string(), content)) {
            throw ConfigError("No se pudo leer la clave de sesión " + key_path.string());
        }
        const std::string stored = trim(content);
        if (!stored.empty())
            return stored;
    }
    // 32 random bytes become 64 hexadecimal digits, plain text that trim leaves whole when a later
    // run reads the file.
    const std::string key = util::to_hex(util::random_bytes(32));
    // A key that cannot be stored still serves for this run.
    util::write_private_file(key_path.string(), key);
    out << "ADVERTENCIA: SECRET_KEY no configurado en .env. Se generó una clave nueva y se guardó "
           "en "
        << key_path.string() << ". Configurá SECRET_KEY explícitamente en el .env de producción."
        << std::endl;
    return key;
}

// Tries the candidates in order and takes the first VERSION with some text; a missing or blank
// file just passes the turn to the next. A packaged run looks in the resource folder before the
// program's.
std::string read_version(const ConfigSources &src) {
    std::vector<fs::path> candidates;
    if (src.packaged && !src.resource_dir.empty())
        candidates.push_back(fs::path(src.resource_dir) / "VERSION");
    candidates.push_back(fs::path(src.program_dir) / "VERSION");
    for (const auto &c : candidates) {
        std::string content;
        if (!util::read_file(c.string(), content))
            continue;
        const std::string v = trim(content);
        if (!v.empty())
            return v;
    }
    return "0.0.0-dev";
}

// Accepts an optional sign and then decimal digits only. The digits are checked by hand because
// stoll stops at the first other character and would read "30min" as 30. The range that suits each
// setting is left to the caller.
long long parse_whole_number(const std::string &name, const std::string &raw) {
    const std::string s = trim(raw);
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    // Catches both an empty text and a sign with nothing after it.
    if (i == s.size())
        throw ConfigError(name + " debe ser un número entero (valor: \"" + raw + "\")");
    for (std::size_t j = i; j < s.size(); ++j) {
        if (s[j] < '0' || s[j] > '9') {
            throw ConfigError(name + " debe ser un número entero (valor: \"" + raw + "\")");
        }
    }
    // With the form already checked, what is left to fail is the size: 9223372036854775808 is one
    // more than a long long holds.
    try {
        return std::stoll(s);
    } catch (const std::exception &) {
        throw ConfigError(name + " está fuera de rango (valor: \"" + raw + "\")");
    }
}

std::mutex g_config_mutex;
std::shared_ptr<const Config> g_config;
// Stays 0 until the first installation, which makes it 1.
unsigned long g_generation = 0;

} // namespace

// Keeps no copy: each get asks the process environment again, so it sees variables set later,
// those of .env included.
Environment Environment::process() {
    Environment e;
    e.process_ = true;
    return e;
}

Environment Environment::from_map(std::map<std::string, std::string> vars) {
    Environment e;
    e.vars_ = std::move(vars);
    return e;
}

// Tells an undefined variable (nullopt) from one defined as empty (""). Callers rely on the
// difference: value_or supplies its default only for the first.
std::optional<std::string> Environment::get(const std::string &name) const {
    if (process_) {
        const char *v = std::getenv(name.c_str());
        if (!v)
            return std::nullopt;
        return std::string(v);
    }
    const auto it = vars_.find(name);
    if (it == vars_.end())
        return std::nullopt;
    return it->second;
}

// Both branches keep an existing value, even an empty one: the 0 given to setenv forbids
// overwriting, and emplace does nothing for a key already in the map. In the process case child
// programs inherit the variable, and since setenv must not run while another thread calls getenv,
// this belongs to start-up.
void Environment::set_if_absent(const std::string &name, const std::string &value) {
    if (process_) {
        ::setenv(name.c_str(), value.c_str(), 0);
        return;
    }
    vars_.emplace(name, value);
}

// Takes the sources by value because .env is added to their environment, which then moves into the
// result. With a map the caller's own copy stays unchanged; with the process environment the new
// variables remain set after the call.
Config Config::load(ConfigSources src) {
    std::ostream &out = src.out ? *src.out : std::cout;
    Config c;
    c.packaged = src.packaged;
    c.program_dir = src.program_dir;
    c.resource_dir = src.resource_dir;

    // Must come before everything that reads a variable: HOME, XDG_DATA_HOME and SECRET_KEY may
    // themselves be defined in .env.
    load_dotenv((fs::path(src.program_dir) / ".env").string(), src.env);
    const auto &env = src.env;
    auto var = [&](const char *name) { return env.get(name).value_or(""); };

    // The directory has to exist before the key is obtained, because a newly made key is written
    // into it.
    const fs::path data_dir = ensure_data_dir(src);
    c.SECRET_KEY = obtain_secret_key(src, data_dir, out);
    c.DATA_DIR = data_dir.string();
    c.APP_VERSION = read_version(src);

    // This default applies only when the variable is undefined; defining it as empty leaves the
    // setting empty.
    c.UPDATE_CHECK_REPO = trim(env.get("UPDATE_CHECK_REPO").value_or("ostrevia/ostrevia"));
    c.DATABASE_PATH = (data_dir / "historia_clinica.db").string();
    c.USERS_DATABASE_PATH = (data_dir / "users.db").string();
    c.POSTGRES_DSN = trim(var("POSTGRES_DSN"));
    // Without an explicit choice the DSN decides: none gives "sqlite", any gives "postgresql".
    // Lower case and trimming matter because uses_postgresql compares the exact text, so
    // "PostgreSQL" is stored as "postgresql".
    std::string backend = var("DATABASE_BACKEND");
    if (backend.empty())
        backend = c.POSTGRES_DSN.empty() ? "sqlite" : "postgresql";
    c.DATABASE_BACKEND = to_lower(trim(backend));
    c.BACKUP_DIR = (data_dir / "backups").string();
    if (const auto bi = env.get("BACKUP_INTERVAL")) {
        c.BACKUP_INTERVAL = parse_whole_number("BACKUP_INTERVAL", *bi);
    }
    // A blank value counts as not given and keeps the default from the struct, so a line such as
    // BACKUP_FIRST_DELAY= in .env is no error. The other settings with this same test work alike.
    if (const auto v = env.get("BACKUP_FIRST_DELAY"); v && !trim(*v).empty()) {
        c.BACKUP_FIRST_DELAY = parse_whole_number("BACKUP_FIRST_DELAY", *v);
    }
    if (const auto v = env.get("BACKUP_PG_TIMEOUT"); v && !trim(*v).empty()) {
        c.BACKUP_PG_TIMEOUT = parse_whole_number("BACKUP_PG_TIMEOUT", *v);
    }
    if (const auto v = env.get("CLOUD_UPLOAD_STALL_SECONDS"); v && !trim(*v).empty()) {
        c.CLOUD_UPLOAD_STALL_SECONDS = parse_whole_number("CLOUD_UPLOAD_STALL_SECONDS", *v);
        if (c.CLOUD_UPLOAD_STALL_SECONDS < 1)
            throw ConfigError("CLOUD_UPLOAD_STALL_SECONDS debe ser de al menos 1 segundo");
    }
    c.PG_DUMP_PATH = trim(var("PG_DUMP_PATH"));
    // The default goes in after trimming, so an undefined and a blank variable both end as the
    // bare program name.
    if (c.PG_DUMP_PATH.empty())
        c.PG_DUMP_PATH = "pg_dump";
    c.PSQL_PATH = trim(var("PSQL_PATH"));
    if (c.PSQL_PATH.empty())
        c.PSQL_PATH = "psql";
    // Only the word "true", in any letter case, turns this on; "1" or "yes" leaves it off.
    c.SESSION_COOKIE_SECURE = to_lower(var("SESSION_COOKIE_SECURE")) == "true";
    if (const auto v = env.get("SESSION_ABSOLUTE_LIFETIME"); v && !trim(*v).empty()) {
        c.SESSION_ABSOLUTE_LIFETIME =
            std::chrono::seconds(parse_whole_number("SESSION_ABSOLUTE_LIFETIME", *v));
    }
    if (const auto v = env.get("REQUEST_READ_DEADLINE"); v && !trim(*v).empty()) {
        c.REQUEST_READ_DEADLINE =
            std::chrono::seconds(parse_whole_number("REQUEST_READ_DEADLINE", *v));
        if (c.REQUEST_READ_DEADLINE.count() < 1)
            throw ConfigError("REQUEST_READ_DEADLINE debe ser de al menos 1 segundo");
    }
    if (const auto v = env.get("MAX_CONNECTIONS_PER_ADDRESS"); v && !trim(*v).empty()) {
        c.MAX_CONNECTIONS_PER_ADDRESS = parse_whole_number("MAX_CONNECTIONS_PER_ADDRESS", *v);
        if (c.MAX_CONNECTIONS_PER_ADDRESS < 1)
            throw ConfigError("MAX_CONNECTIONS_PER_ADDRESS debe ser de al menos 1");
    }
    if (const auto v = env.get("TRUSTED_PROXIES")) {
        c.TRUSTED_PROXIES.clear();
        std::size_t start = 0;
        // start may equal the size, after a final comma or for an empty value; substr then gives
        // an empty item and the loop ends at the break.
        while (start <= v->size()) {
            const auto comma = v->find(',', start);
            const std::string item = trim(
                v->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (!item.empty())
                c.TRUSTED_PROXIES.push_back(item);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    c.LICENSE_SERVER_URL =
        rstrip_slashes(env.get("LICENSE_SERVER_URL").value_or("https://central.ostrevia.example"));
    c.LICENSE_SERVER_CA_FILE = trim(var("LICENSE_SERVER_CA_FILE"));
    c.WIREGUARD_SERVER_PUBKEY = trim(var("WIREGUARD_SERVER_PUBKEY"));
    c.WIREGUARD_ENDPOINT =
        trim(env.get("WIREGUARD_ENDPOINT").value_or("vpn.ostrevia.example:51820"));
    c.RPI_TV_BASE_HOST = trim(env.get("RPI_TV_BASE_HOST").value_or("tv.ostrevia.example/Ostrevia"));
    // The TV devices' start-up files get http://{this}/tv/{token}, and a later token change must
    // find that address again: a host (or address) with an optional port and path segments.
    {
        if (!valid_tv_base_host(c.RPI_TV_BASE_HOST)) {
            throw ConfigError(
                "RPI_TV_BASE_HOST debe ser un servidor y una ruta sin \"http://\", por ejemplo "
                "clinica-sur.example/Ostrevia (letras, números, \".\", \":\" y \"-\"; en la "
                "ruta también \"_\" y \"~\") (valor: \"" +
                c.RPI_TV_BASE_HOST + "\")");
        }
    }
    c.RPI_SSH_DEFAULT_USER = trim(var("RPI_SSH_DEFAULT_USER"));
    c.RPI_SSH_DEFAULT_PASSWORD = trim(var("RPI_SSH_DEFAULT_PASSWORD"));
    if (const auto port = env.get("RPI_SSH_PORT"); port && !trim(*port).empty()) {
        const long long p = parse_whole_number("RPI_SSH_PORT", *port);
        // The range is checked on the long long, before the cast, so a large number cannot wrap
        // into a valid port.
        if (p < 1 || p > 65535)
            throw ConfigError("RPI_SSH_PORT debe estar entre 1 y 65535 (valor: \"" + *port + "\")");
        c.RPI_SSH_PORT = static_cast<int>(p);
    }
    c.WG_PATH = trim(var("WG_PATH"));
    if (c.WG_PATH.empty())
        c.WG_PATH = "wg";
    c.WG_QUICK_PATH = trim(var("WG_QUICK_PATH"));
    if (c.WG_QUICK_PATH.empty())
        c.WG_QUICK_PATH = "wg-quick";
    c.ESPEAK_NG_PATH = trim(var("ESPEAK_NG_PATH"));
    if (c.ESPEAK_NG_PATH.empty())
        c.ESPEAK_NG_PATH = "espeak-ng";
    if (const std::string chartjs = trim(var("CHARTJS_DIR")); !chartjs.empty())
        c.CHARTJS_DIR = chartjs;
    c.UPLOAD_FOLDER = (data_dir / "uploads").string();
    c.APP_BASE_URL = rstrip_slashes(env.get("APP_BASE_URL").value_or("http://127.0.0.1:5001"));
    // Has to stay last: env and var refer to src.env, which holds nothing dependable once it has
    // been moved from.
    c.env = std::move(src.env);
    return c;
}

bool valid_tv_base_host(const std::string &host) {
    static const std::regex server_part(R"(^[A-Za-z0-9.:-]+(/[A-Za-z0-9._~-]+)*$)");
    return std::regex_match(host, server_part);
}

// Asks for app/templates, not just share/ostrevia, so an unrelated folder of that name is not
// taken for an installation. The folder must come without a final slash: parent_path of
// "/usr/bin/" is "/usr/bin", not "/usr".
std::optional<std::string> installed_resource_dir(const std::string &program_folder) {
    if (program_folder.empty())
        return std::nullopt;
    const fs::path dir =
        (fs::path(program_folder).parent_path() / "share" / "ostrevia").lexically_normal();
    std::error_code ec;
    if (!fs::is_directory(dir / "app" / "templates", ec))
        return std::nullopt;
    return dir.string();
}

ConfigSources Config::build_sources() {
    ConfigSources s;
    // One build serves both ways: a program that finds share/ostrevia beside its own folder
    // (/usr/bin -> /usr/share/ostrevia, or a package extracted anywhere) runs as installed,
    // any other (build/ostrevia-server) as a development run over the source tree.
    std::error_code ec;
    // Uses where the executable really is, whatever the working directory. If the link cannot be
    // read, the empty folder passed on gives nullopt, and the run counts as a development one.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (const auto installed =
            installed_resource_dir(ec ? std::string() : exe.parent_path().string())) {
        s.packaged = true;
        s.resource_dir = *installed;
        s.program_dir = *installed;
    } else {
        s.packaged = false;
        s.program_dir = OSTREVIA_SOURCE_DIR;
        s.resource_dir = OSTREVIA_SOURCE_DIR "/src";
    }
    s.env = Environment::process();
    return s;
}

// The pointer and the count change under one lock. The previous Config is destroyed here unless
// someone else still shares it.
void install_config(std::shared_ptr<const Config> config) {
    std::lock_guard lock(g_config_mutex);
    g_config = std::move(config);
    ++g_generation;
}

// Meant for comparison: a value different from one noted earlier says that an installation
// happened in between.
unsigned long config_generation() {
    std::lock_guard lock(g_config_mutex);
    return g_generation;
}

// The lock covers reading the pointer, not the use of the reference. The reference lasts while
// this Config stays installed or has another owner, so it should not be kept across an
// install_config.
const Config &current_config() {
    std::lock_guard lock(g_config_mutex);
    if (!g_config)
        throw std::logic_error("configuración no inicializada");
    return *g_config;
}

bool has_config() {
    std::lock_guard lock(g_config_mutex);
    return g_config != nullptr;
}

// The mask belongs to the whole process and affects only what is created afterwards, so it must be
// set before the data directory and key files are made. A file requested as 0666 comes out as
// 0600.
void restrict_created_files() {
    ::umask(077);
}

} // namespace ostrevia
