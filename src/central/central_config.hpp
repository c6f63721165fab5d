#pragma once
// Configuration of the central account server: its own data folder, read from the environment
// and from a `.env` file in that folder (the environment wins). Built once at start-up;
// read-only afterwards.

#include <chrono>
#include <string>

#include "core/config.hpp"

namespace ostrevia::central {

struct CentralConfig {
    std::string data_dir;
    std::string host = "127.0.0.1";
    int port = 5002;
    std::string tls_cert_file; // both set: HTTPS; both empty: plain HTTP (loopback only)
    std::string tls_key_file;
    std::string database_url;   // PostgreSQL connection string; empty: the SQLite file below
    std::string sqlite_path;    // data_dir/central.db
    std::string backups_dir;    // data_dir/backups
    std::string latest_version; // announced by /api/version/latest; empty: none published
    std::string download_url;
    std::chrono::seconds token_lifetime{8 * 3600};
    // An upload token ends this long after the sign-in that issued it.
    std::chrono::seconds backup_token_lifetime{90LL * 24 * 3600};
    long long max_backup_bytes = 256LL * 1024 * 1024;
    // Backups kept per clinic, all its installations together (an installation id is the
    // desktop's own word, so counting per installation would let invented ids keep more).
    int backups_per_clinic = 30;
    // Bytes of backups kept per clinic, all its installations together; the oldest go first.
    long long max_clinic_backup_bytes = 20480LL * 1024 * 1024;
    bool trust_proxy_headers = false;
    // CENTRAL_2FA_ADMINISTRADORES=obligatorio: an administrator without the second sign-in step
    // is told to enrol (user_data.requiere_enrolamiento) at every sign-in until it is on.
    bool dos_pasos_admin_obligatorio = false;
    std::string fernet_key; // encrypts the clinics' database passwords
    // Seconds a client has to send a whole request; an upload may take longer while it keeps
    // arriving (CENTRAL_REQUEST_READ_DEADLINE).
    std::chrono::seconds request_read_deadline{10};
    // Connections one client address may hold open at once; one more is answered 503
    // (CENTRAL_MAX_CONNECTIONS_PER_ADDRESS). The trusted proxy's loopback address is not bounded.
    std::size_t connections_per_address = 32;
    std::string uploads_dir; // data_dir/.uploads: backups while they are received

    bool tls() const { return !tls_cert_file.empty(); }
    bool postgresql() const { return !database_url.empty(); }

    // `data_dir_option`: the --data-dir of the command line, or empty for CENTRAL_DATA_DIR, else
    // $XDG_DATA_HOME/ostrevia-central (~/.local/share/ostrevia-central). Creates the folder and,
    // when CENTRAL_FERNET_KEY is not set, the key file `.central_key` in it (mode 0600). Throws
    // ConfigError with a message for the operator.
    static CentralConfig load(const std::string &data_dir_option, Environment env);

    // Throws ConfigError when the server would listen in the clear beyond the loopback address.
    void check_listen_address() const;
};

// 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(const std::string &host);

} // namespace ostrevia::central
