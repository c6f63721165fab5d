/*
 * Manages the waiting-room televisions over SSH: checks that they answer, reboots them, reads
 * their state and points their start-up files at a new token. ping, reboot, update_token and
 * get_info each settle the user and password, open a session of their own, hand back the host key
 * the device presented and only then run anything. No connection is kept between calls; the
 * manager holds just the defaults fixed at construction. Exceptions stop at these four methods and
 * become false, a failed Result or an Info with `ok` false. A token change is one shell command
 * whose printed marker decides whether the reboot follows.
 */
#include "devices/rpi_manager.hpp"

#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "accounts/auth.hpp"
#include "core/config.hpp"
#include "core/shared_instance.hpp"
#include "devices/ssh_session.hpp"
#include "util/text.hpp"

namespace ostrevia {

// `password_for` throws this text; reboot, update_token and get_info add it to the message they
// return, while ping only prints it.
const char *const kNoPasswordForAddress =
    "no hay una contraseña SSH guardada para esta dirección (la contraseña predeterminada solo se "
    "usa con la dirección VPN que el televisor recibió en su alta)";

using devices::SshError;
using devices::SshSession;
using devices::SshTarget;

namespace {

// Opening a session is all ping does, so it gets a shorter limit than the operations that go on to
// run commands.
constexpr std::chrono::seconds kPingTimeout{3};
constexpr std::chrono::seconds kTimeout{5};
// How long a command on the device may run once started.
constexpr std::chrono::seconds kCommandLimit{30};
constexpr std::chrono::milliseconds kRestartSettle{1000};

// With -S sudo reads the password from standard input, which is why the callers send the password
// and a line break as input and keep it out of the command line.
constexpr const char *kRestartCommand = "sudo -S reboot";
// The filter works on the last 200 journal lines and the cut to 50 comes after it, so dropped
// lines are made up for by older ones as long as the 200 last.
constexpr const char *kLogCommand =
    "journalctl -n 200 --no-pager | grep -vi 'whatsapp' | tail -n 50";
// A TV address: "http://", a server part (a host name or address, "-" included, with an optional
// port, then any number of path segments), "/tv/" and a token. Neither part admits "/" twice in
// a row or a blank, so one match never spans two addresses of a line.
constexpr const char *kTvAddressPattern =
    "http://[A-Za-z0-9.:-]+(/[A-Za-z0-9._~-]+)*/tv/[A-Za-z0-9_-]+";
// Printed by the edit command when start-up files exist but none holds the new address.
constexpr const char *kUnchangedMarker = "OSTREVIA_SIN_CAMBIO";

// Device names, addresses and what a device's programs answered go into these lines: escaped, so
// that each stays one line.
void print_line(const std::string &line) {
    // The line break is added after escaping, otherwise it would be escaped too.
    std::cout << (util::escape_control(line) + "\n") << std::flush;
}

// Text made only of blanks becomes empty, which get_info relies on to put its substitute texts in
// place. For "  up 3 hours\n" `first` is 2 and `last` is 11, so 10 characters are kept.
std::string trim_blanks(const std::string &s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos)
        return "";
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(first, last - first + 1);
}

// Escapes what sed would read as special in the replacement of s|...|...|.
std::string sed_replacement_literal(const std::string &text) {
    std::string out;
    for (const char c : text) {
        // In a replacement "&" stands for the whole match and "|" would end the expression early,
        // so "a&b" has to be written as "a\&b".
        if (c == '\\' || c == '&' || c == '|' || c == '\n')
            out += '\\';
        out += c;
    }
    return out;
}

const char *error_text(const std::exception &e) {
    return e.what();
}

} // namespace

RPiManager::RPiManager(std::string default_user, std::string default_password, int port,
                       std::string tv_base_host)
    : default_user_(std::move(default_user)), default_password_(std::move(default_password)),
      port_(port), tv_base_host_(std::move(tv_base_host)) {
    // An empty text or port 0 means "take it from the configuration", field by field. When all
    // four are given the configuration is not consulted.
    if (default_user_.empty() || default_password_.empty() || port_ == 0 || tv_base_host_.empty()) {
        const Config &c = current_config();
        if (default_user_.empty())
            default_user_ = c.RPI_SSH_DEFAULT_USER;
        if (default_password_.empty())
            default_password_ = c.RPI_SSH_DEFAULT_PASSWORD;
        if (port_ == 0)
            port_ = c.RPI_SSH_PORT;
        if (tv_base_host_.empty())
            tv_base_host_ = c.RPI_TV_BASE_HOST;
    }
}

std::string RPiManager::user_for(const Text &username) const {
    return username && !username->empty() ? *username : default_user_;
}

std::string RPiManager::password_for(const Text &password, const std::string &ip_address,
                                     const Text &enrolled_vpn_ip) const {
    // A password given explicitly goes to whatever address was asked for; the enrolment check
    // below concerns the default one only.
    if (password && !password->empty())
        return *password;
    // An address typed by hand may be anybody's machine: the password every device shares
    // goes only where the enrolment put this device.
    if (!default_password_.empty() && enrolled_vpn_ip && *enrolled_vpn_ip == ip_address)
        return default_password_;
    // Reached when there is no default password, no enrolled address or a different one. The
    // callers evaluate this inside their try and before the session exists, so nothing is sent to
    // the address.
    throw std::runtime_error(kNoPasswordForAddress);
}

// Nothing is special to the shell between single quotes except the quote itself. That one closes
// the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string RPiManager::shell_quote(const std::string &text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::vector<std::string> RPiManager::startup_files(const std::string &user,
                                                   const std::string &home_root) {
    // The two parts are joined without a separator, so `home_root` has to end in one: "/home/" and
    // "pi" give "/home/pi".
    const std::string home = home_root + user;
    return {home + "/.config/openbox/autostart", home + "/.config/lxsession/LXDE-pi/autostart",
            home + "/start_loop.sh"};
}

std::string RPiManager::token_edit_command(const std::string &user, const std::string &server,
                                           const std::string &new_token,
                                           const std::string &home_root) {
    // The "|" can delimit the expression because the address pattern does not contain it. Two
    // layers of escaping apply: the server and token are escaped for sed here, and the finished
    // expression is quoted for the shell below. The final g rewrites every address on a line.
    const std::string expression = std::string("s|") + kTvAddressPattern + "|http://" +
                                   sed_replacement_literal(server) + "/tv/" +
                                   sed_replacement_literal(new_token) + "|g";
    std::string command;
    std::string files;
    std::string any_exists;
    for (const auto &file : startup_files(user, home_root)) {
        if (!command.empty())
            command += " ; ";
        // Each file has its own sed, joined with ";" and not "&&", so a start-up file that is
        // missing on this device does not keep the others from being edited.
        command +=
            "sed -i -E " + shell_quote(expression) + " " + shell_quote(file) + " 2>/dev/null";
        files += " " + shell_quote(file);
        any_exists += (any_exists.empty() ? "[ -e " : " || [ -e ") + shell_quote(file) + " ]";
    }
    // An address the pattern does not recognise is left as it was: the device would keep the
    // old token, so the change must not be reported as done.
    const std::string address = "http://" + server + "/tv/" + new_token;
    // The marker needs two things: at least one file exists, and grep finds the new address in
    // none. One file holding it is enough. -F takes the address literally, so its dots match only
    // dots, and -s silences files that are missing.
    command += " ; if " + any_exists + " ; then grep -q -s -F -e " + shell_quote(address) + files +
               " || echo " + kUnchangedMarker + " ; fi";
    return command;
}

namespace {

SshTarget target_of(const std::string &ip, int port, std::string user, std::string password,
                    const RPiManager::HostKey *key) {
    SshTarget t;
    t.host = ip;
    t.port = port;
    t.user = std::move(user);
    t.password = std::move(password);
    // Without a `HostKey` the target keeps its default `known_host_key`; with one, the caller's
    // known key travels with the login.
    if (key)
        t.known_host_key = key->known;
    return t;
}

// Called right after the session opens, so the caller has the presented key even if a later
// command fails. When opening throws, `presented` stays as the caller left it.
void report_key(RPiManager::HostKey *key, const SshSession &session) {
    if (key)
        key->presented = session.host_key();
}

} // namespace

bool RPiManager::ping(const std::string &ip_address, const Text &username, const Text &password,
                      HostKey *host_key, const Text &enrolled_vpn_ip) const {
    try {
        // The login itself is the test and no command is run. A refused login or a missing
        // password therefore gives false just as a switched-off device does.
        const SshSession session(target_of(ip_address, port_, user_for(username),
                                           password_for(password, ip_address, enrolled_vpn_ip),
                                           host_key),
                                 kPingTimeout);
        report_key(host_key, session);
        return true;
    } catch (const std::exception &e) {
        print_line("Ping failed for " + ip_address + ": " + error_text(e));
        return false;
    }
}

Result<void> RPiManager::reboot(const std::string &ip_address, const Text &username,
                                const Text &password, HostKey *host_key,
                                const Text &enrolled_vpn_ip) const {
    try {
        // Kept in a variable because it serves twice: for the login and as the answer to sudo.
        const std::string pass = password_for(password, ip_address, enrolled_vpn_ip);
        SshSession session(target_of(ip_address, port_, user_for(username), pass, host_key),
                           kTimeout);
        report_key(host_key, session);
        session.start_with_input(kRestartCommand, pass + "\n", kRestartSettle);
        // Success means the command was handed to the device; nothing here waits for it to come
        // back.
        return Result<void>::success("Reinicio enviado con éxito");
    } catch (const std::exception &e) {
        return Result<void>::failure(std::string("Error al reiniciar: ") + error_text(e));
    }
}

Result<void> RPiManager::update_token(const std::string &ip_address, const std::string &new_token,
                                      const Text &username, const Text &password,
                                      const Text &server_ip, HostKey *host_key,
                                      const Text &enrolled_vpn_ip) const {
    // The token becomes part of a command line on the device: only the form the application
    // makes goes there, whatever the caller checked before.
    if (!AuthService::es_token_valido(new_token)) {
        return Result<void>::failure(std::string("Error al actualizar token: token inválido: ") +
                                     AuthService::kFormaDelToken);
    }
    try {
        // An empty `server_ip` counts as not given and leaves the manager's own host.
        const std::string server = server_ip && !server_ip->empty() ? *server_ip : tv_base_host_;
        const std::string user = user_for(username);
        const std::string pass = password_for(password, ip_address, enrolled_vpn_ip);
        SshSession session(target_of(ip_address, port_, user, pass, host_key), kTimeout);
        report_key(host_key, session);
        // Standing after `report_key`, this check still lets the caller receive the device's key
        // when the server is refused. It has to stay ahead of the edit, because the server becomes
        // part of that command.
        if (!valid_tv_base_host(server)) {
            return Result<void>::failure("Error al actualizar token: servidor de la pantalla "
                                         "inválido: " +
                                         server);
        }
        const auto out = session.run(token_edit_command(user, server, new_token), kCommandLimit);
        // Error output is only printed; whether the change took hold is decided by the marker on
        // standard output.
        if (!out.err.empty())
            print_line("Sed error: " + out.err);
        if (out.out.find(kUnchangedMarker) != std::string::npos) {
            return Result<void>::failure(
                "Error al actualizar token: los archivos de inicio del televisor no tienen una "
                "dirección de pantalla reconocible; no se cambió nada y no se reinició");
        }
        // The reboot comes after the marker check, so a device whose files were not changed keeps
        // running. The new address is read when the start-up files run again.
        session.start_with_input(kRestartCommand, pass + "\n", kRestartSettle);
        return Result<void>::success("Token actualizado y TV reiniciada");
    } catch (const std::exception &e) {
        return Result<void>::failure(std::string("Error al actualizar token: ") + error_text(e));
    }
}

RPiManager::Info RPiManager::get_info(const std::string &ip_address, const Text &username,
                                      const Text &password, HostKey *host_key,
                                      const Text &enrolled_vpn_ip) const {
    Info info;
    try {
        SshSession session(target_of(ip_address, port_, user_for(username),
                                     password_for(password, ip_address, enrolled_vpn_ip), host_key),
                           kTimeout);
        report_key(host_key, session);
        info.uptime = trim_blanks(session.run("uptime -p", kCommandLimit).out);
        if (info.uptime.empty())
            info.uptime = "Desconocido";
        info.logs = trim_blanks(session.run(kLogCommand, kCommandLimit).out);
        if (info.logs.empty())
            info.logs = "No hay logs recientes o no hay permisos.";
        // Set only after both commands have returned.
        info.ok = true;
    } catch (const std::exception &e) {
        // A failure halfway discards what was already read: if the log command throws, the uptime
        // obtained before it is replaced as well.
        info.ok = false;
        info.uptime = "Error";
        info.logs = std::string("Error de conexión SSH: ") + error_text(e);
    }
    return info;
}

RPiManager &rpi_manager() {
    // Built without arguments, so the constructor takes every default from the configuration; that
    // is why the factory ignores its parameter.
    return instance_for_current_config<RPiManager>(
        [](const Config &) { return std::make_unique<RPiManager>(); });
}

} // namespace ostrevia
