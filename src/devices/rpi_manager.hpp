#pragma once
// Remote control of the waiting-room TV devices over SSH: is it on, restart it, show its uptime
// and recent log, and point its kiosk browser at a new token. Every operation opens its own
// connection and closes it; nothing is kept between calls, so one instance serves any number
// of threads. No operation lets an error out: each reports it in its result.
//
// Host keys are trusted on first use. A caller passes the fingerprint stored for the device in
// `HostKey::known` (none when not yet known); after a successful sign-in `HostKey::presented`
// holds the device's fingerprint, which the caller stores when none was known. A device that
// presents another key is refused before the password is sent.
//
// Passwords: a call's own password (the one stored for the device) goes to the address it names.
// The configured default password goes only to the address the device received at its own VPN
// enrolment, which the caller passes as `enrolled_vpn_ip`; to any other address (one typed by
// hand) a call without a password of its own connects nowhere and fails with
// kNoPasswordForAddress.

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace ostrevia {

// The error text of a call that has no password it may send to its address.
extern const char *const kNoPasswordForAddress;

class RPiManager {
  public:
    using Text = std::optional<std::string>;

    struct HostKey {
        Text known;
        Text presented;
    };

    struct Info {
        bool ok = false;
        std::string uptime;
        std::string logs;
    };

    // Empty credentials take RPI_SSH_DEFAULT_USER / RPI_SSH_DEFAULT_PASSWORD, an empty base host
    // RPI_TV_BASE_HOST, of the running configuration; `port` 0 takes RPI_SSH_PORT. The default
    // password is sent only to a call's `enrolled_vpn_ip` (see above).
    RPiManager(std::string default_user = "", std::string default_password = "", int port = 0,
               std::string tv_base_host = "");

    // True when the connection and sign-in succeed within 3 s; else prints
    // "Ping failed for {ip}: {e}" and gives false.
    bool ping(const std::string &ip_address, const Text &username = std::nullopt,
              const Text &password = std::nullopt, HostKey *host_key = nullptr,
              const Text &enrolled_vpn_ip = std::nullopt) const;
    // (true, "Reinicio enviado con éxito") or (false, "Error al reiniciar: {e}").
    Result<void> reboot(const std::string &ip_address, const Text &username = std::nullopt,
                        const Text &password = std::nullopt, HostKey *host_key = nullptr,
                        const Text &enrolled_vpn_ip = std::nullopt) const;
    // Rewrites the TV addresses in the kiosk start-up files to http://{server}/tv/{new_token}
    // and restarts the device: (true, "Token actualizado y TV reiniciada") or
    // (false, "Error al actualizar token: {e}"). A token not of the form
    // AuthService::es_token_valido accepts is refused before any connection. When start-up
    // files exist but none holds the new address afterwards, nothing changed: failure, and the
    // device is not restarted.
    Result<void> update_token(const std::string &ip_address, const std::string &new_token,
                              const Text &username = std::nullopt,
                              const Text &password = std::nullopt,
                              const Text &server_ip = std::nullopt, HostKey *host_key = nullptr,
                              const Text &enrolled_vpn_ip = std::nullopt) const;
    // Uptime and the last lines of the system log; on failure uptime "Error" and logs
    // "Error de conexión SSH: {e}".
    Info get_info(const std::string &ip_address, const Text &username = std::nullopt,
                  const Text &password = std::nullopt, HostKey *host_key = nullptr,
                  const Text &enrolled_vpn_ip = std::nullopt) const;

    const std::string &default_user() const { return default_user_; }
    int port() const { return port_; }

    // The kiosk start-up files of a user, in the order they are edited. `home_root` is the folder
    // of the home folders ("/home/" on a device).
    static std::vector<std::string> startup_files(const std::string &user,
                                                  const std::string &home_root = "/home/");
    // The one command line that edits every start-up file in place: each file path and the sed
    // expression are single shell words, and "\", "&", "|" and line ends of the server part and
    // token are escaped in the replacement.
    static std::string token_edit_command(const std::string &user, const std::string &server,
                                          const std::string &new_token,
                                          const std::string &home_root = "/home/");
    // `text` as one literal word of a POSIX shell.
    static std::string shell_quote(const std::string &text);

  private:
    std::string user_for(const Text &username) const;
    // The call's own password, else the default for the enrolled address; throws
    // std::runtime_error(kNoPasswordForAddress) when neither applies.
    std::string password_for(const Text &password, const std::string &ip_address,
                             const Text &enrolled_vpn_ip) const;

    std::string default_user_;
    std::string default_password_;
    int port_;
    std::string tv_base_host_;
};

// The shared instance, made from the running configuration.
RPiManager &rpi_manager();

} // namespace ostrevia
