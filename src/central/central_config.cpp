/*
 * Builds the account server's settings at start-up and stops with a ConfigError for the operator
 * when a value cannot be used. load first settles the data folder, then reads that folder's .env,
 * then turns the variables into fields, with numbers passing through whole_number, and obtains the
 * encryption key last. A variable that is unset or blank leaves the default written in the struct.
 * check_listen_address is a separate step that load does not run, so the caller must make it
 * before the server listens.
 */
#include "central/central_config.hpp"

#include <filesystem>

#include "core/crypto_utils.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;

namespace ostrevia::central {

namespace {

// Accepts decimal digits only, after trimming, with both bounds included. "-1", "+5" and "10MB"
// are refused, although stoll alone would read 10 from the last.
long long whole_number(const std::string &name, const std::string &raw, long long min,
                       long long max) {
    const std::string s = trim(raw);
    bool digits = !s.empty();
    for (const char c : s)
        digits = digits && c >= '0' && c <= '9';
    long long v = 0;
    // A text of digits alone can still be too long for a long long. stoll then throws, and the
    // value ends in the same range error as any other bad one.
    try {
        if (digits)
            v = std::stoll(s);
    } catch (const std::exception &) {
        digits = false;
    }
    if (!digits || v < min || v > max) {
        throw ConfigError(name + " debe ser un número entero entre " + std::to_string(min) + " y " +
                          std::to_string(max) + " (valor: \"" + raw + "\")");
    }
    return v;
}

fs::path default_data_dir(const Environment &env) {
    const std::string xdg = env.get("XDG_DATA_HOME").value_or("");
    if (!xdg.empty())
        return fs::path(xdg) / "ostrevia-central";
    const std::string home = env.get("HOME").value_or("");
    if (home.empty())
        throw ConfigError(
            "No se sabe dónde guardar los datos: definí CENTRAL_DATA_DIR o usá --data-dir");
    return fs::path(home) / ".local" / "share" / "ostrevia-central";
}

// The key that encrypts stored database passwords: CENTRAL_FERNET_KEY, else the key file of the
// data folder, made on the first start.
std::string obtain_key(const Environment &env, const fs::path &dir) {
    std::string key = trim(env.get("CENTRAL_FERNET_KEY").value_or(""));
    const fs::path path = dir / ".central_key";
    if (key.empty()) {
        std::error_code ec;
        if (fs::exists(path, ec)) {
            if (!util::read_file(path.string(), key)) {
                throw ConfigError("No se pudo leer la clave de cifrado " + path.string());
            }
            key = trim(key);
        } else {
            // A new key cannot decrypt what an earlier one encrypted, so the key file has to be
            // kept together with the database.
            key = Fernet::generate_key();
            if (!util::write_private_file(path.string(), key)) {
                throw ConfigError("No se pudo guardar la clave de cifrado en " + path.string());
            }
        }
    }
    // Built only to test the key, so a malformed one stops the start instead of failing later at
    // the first encryption.
    try {
        Fernet check(key);
    } catch (const std::invalid_argument &) {
        throw ConfigError("La clave de cifrado del servidor central no es una clave Fernet válida");
    }
    return key;
}

} // namespace

bool is_loopback_host(const std::string &host) {
    const std::string h = to_lower(trim(host));
    if (h == "localhost" || h == "::1" || h == "[::1]")
        return true;
    if (h.rfind("127.", 0) != 0)
        return false;
    // The prefix is not enough: a host name such as "127.0.0.1.lan" could resolve to another
    // interface. Requiring digits and exactly three dots rejects it.
    int dots = 0;
    for (const char c : h) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

CentralConfig CentralConfig::load(const std::string &data_dir_option, Environment env) {
    std::string dir_text = trim(data_dir_option);
    if (dir_text.empty())
        dir_text = trim(env.get("CENTRAL_DATA_DIR").value_or(""));
    const fs::path dir = dir_text.empty() ? default_data_dir(env) : fs::path(dir_text);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) {
        throw ConfigError("No se pudo crear la carpeta de datos " + dir.string());
    }
    // The folder must be known before its .env can be read, so a CENTRAL_DATA_DIR written in that
    // file does not move the folder.
    load_dotenv((dir / ".env").string(), env);
    auto var = [&](const char *name) { return trim(env.get(name).value_or("")); };

    CentralConfig c;
    c.data_dir = fs::absolute(dir).string();
    if (const auto h = var("CENTRAL_HOST"); !h.empty())
        c.host = h;
    if (const auto p = var("CENTRAL_PORT"); !p.empty()) {
        c.port = static_cast<int>(whole_number("CENTRAL_PORT", p, 0, 65535));
    }
    c.tls_cert_file = var("CENTRAL_TLS_CERT");
    c.tls_key_file = var("CENTRAL_TLS_KEY");
    // True when exactly one of the two is set.
    if (c.tls_cert_file.empty() != c.tls_key_file.empty()) {
        throw ConfigError("Para HTTPS hacen falta CENTRAL_TLS_CERT y CENTRAL_TLS_KEY, los dos");
    }
    c.database_url = var("CENTRAL_DATABASE_URL");
    c.sqlite_path = (dir / "central.db").string();
    c.backups_dir = (dir / "backups").string();
    c.latest_version = var("CENTRAL_LATEST_VERSION");
    c.download_url = var("CENTRAL_DOWNLOAD_URL");
    if (const auto t = var("CENTRAL_TOKEN_LIFETIME"); !t.empty()) {
        c.token_lifetime =
            std::chrono::seconds(whole_number("CENTRAL_TOKEN_LIFETIME", t, 60, 30LL * 24 * 3600));
    }
    if (const auto m = var("CENTRAL_MAX_BACKUP_MB"); !m.empty()) {
        // Megabytes to bytes: 256 gives 268435456.
        c.max_backup_bytes = whole_number("CENTRAL_MAX_BACKUP_MB", m, 1, 16 * 1024) * 1024 * 1024;
    }
    if (const auto m = var("CENTRAL_BACKUP_MB_PER_CLINIC"); !m.empty()) {
        // The upper bound of 2^30 MB becomes 2^50 bytes, well inside a long long.
        c.max_clinic_backup_bytes =
            whole_number("CENTRAL_BACKUP_MB_PER_CLINIC", m, 1, 1024LL * 1024 * 1024) * 1024 * 1024;
    }
    if (const auto d = var("CENTRAL_BACKUP_TOKEN_DAYS"); !d.empty()) {
        c.backup_token_lifetime =
            std::chrono::seconds(whole_number("CENTRAL_BACKUP_TOKEN_DAYS", d, 1, 3650) * 24 * 3600);
    }
    // CENTRAL_BACKUPS_PER_INSTALLATION is the name the setting had while copies were counted per
    // installation, still read when CENTRAL_BACKUPS_PER_CLINIC is missing.
    for (const char *name : {"CENTRAL_BACKUPS_PER_CLINIC", "CENTRAL_BACKUPS_PER_INSTALLATION"}) {
        // The first name with a value wins and ends the loop, so the older name is then not even
        // validated.
        if (const auto n = var(name); !n.empty()) {
            c.backups_per_clinic = static_cast<int>(whole_number(name, n, 1, 100000));
            break;
        }
    }
    const std::string proxy = to_lower(var("CENTRAL_TRUST_PROXY"));
    c.trust_proxy_headers = proxy == "1" || proxy == "true";
    const std::string dos_pasos = to_lower(var("CENTRAL_2FA_ADMINISTRADORES"));
    // A misspelt value stops the start; otherwise it would leave the requirement off without
    // notice.
    if (dos_pasos != "" && dos_pasos != "obligatorio" && dos_pasos != "opcional") {
        throw ConfigError("CENTRAL_2FA_ADMINISTRADORES debe ser \"obligatorio\" u \"opcional\" "
                          "(valor: \"" +
                          var("CENTRAL_2FA_ADMINISTRADORES") + "\")");
    }
    c.dos_pasos_admin_obligatorio = dos_pasos == "obligatorio";
    if (const auto d = var("CENTRAL_REQUEST_READ_DEADLINE"); !d.empty()) {
        c.request_read_deadline =
            std::chrono::seconds(whole_number("CENTRAL_REQUEST_READ_DEADLINE", d, 1, 3600));
    }
    if (const auto n = var("CENTRAL_MAX_CONNECTIONS_PER_ADDRESS"); !n.empty()) {
        c.connections_per_address = static_cast<std::size_t>(
            whole_number("CENTRAL_MAX_CONNECTIONS_PER_ADDRESS", n, 1, 100000));
    }
    c.uploads_dir = (dir / ".uploads").string();
    // Last on purpose or not, this order matters: a bad setting above throws before a key file is
    // written.
    c.fernet_key = obtain_key(env, dir);
    return c;
}

// tls() looks at the certificate alone, which is enough because load refuses a certificate without
// its key.
void CentralConfig::check_listen_address() const {
    if (!tls() && !is_loopback_host(host)) {
        throw ConfigError(
            "Sin certificado TLS el servidor central solo escucha en la interfaz local "
            "(127.0.0.1): configurá CENTRAL_TLS_CERT y CENTRAL_TLS_KEY para escuchar en " +
            host + ", así las contraseñas no viajan sin cifrar por la red.");
    }
}

} // namespace ostrevia::central
