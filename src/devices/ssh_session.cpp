/*
 * Wraps libssh so that a connected, signed-in session exists exactly when the constructor returns;
 * each failed step throws instead. The constructor connects, takes the server key's fingerprint,
 * compares it and only then sends the password. After that, run and start_with_input each open a
 * fresh channel on the shared session through open_exec: the first reads to the end, the second
 * only feeds input. Owning pointers release every libssh object on normal and throwing paths
 * alike.
 */
#include "devices/ssh_session.hpp"

#include <libssh/libssh.h>

#include <mutex>
#include <thread>

namespace ostrevia::devices {

const char *const kHostKeyChanged = "La identidad del televisor cambió desde la última conexión. "
                                    "Si fue reinstalado, marcá «Olvidar "
                                    "identidad SSH» al editarlo.";

namespace {

// Sessions may be built on several threads at once: one runs ssh_init and the others wait until it
// is done.
void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
}

// A session whose connection failed is freed without a disconnect.
struct SessionDeleter {
    void operator()(ssh_session s) const {
        if (ssh_is_connected(s))
            ssh_disconnect(s);
        ssh_free(s);
    }
};
// A channel belongs to its session and must go before it. That holds here because channels are
// locals of the methods, while the session lives in the handle.
struct ChannelDeleter {
    void operator()(ssh_channel c) const {
        if (ssh_channel_is_open(c))
            ssh_channel_close(c);
        ssh_channel_free(c);
    }
};
struct KeyDeleter {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

std::string error_of(ssh_session s, const char *fallback) {
    const char *e = ssh_get_error(s);
    return (e && *e) ? std::string(e) : std::string(fallback);
}

// Gives the "SHA256:..." text that is compared with the stored one, so both must keep this form.
// The hash is freed before the text is tested, so neither exit leaks it.
std::string fingerprint(ssh_session s) {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(s, &raw) != SSH_OK)
        throw SshError(error_of(s, "no se obtuvo la clave del servidor"));
    const KeyPtr key(raw);
    unsigned char *hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) {
        throw SshError("no se pudo calcular la huella de la clave del servidor");
    }
    char *text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    ssh_clean_pubkey_hash(&hash);
    if (!text)
        throw SshError("no se pudo calcular la huella de la clave del servidor");
    std::string out(text);
    ssh_string_free_char(text);
    return out;
}

} // namespace

struct SshSession::Handle {
    SessionPtr session;
};

// If a step throws, the destructor does not run, but the finished member handle_ is destroyed and
// its deleter closes and frees the session.
SshSession::SshSession(const SshTarget &target, std::chrono::seconds timeout)
    : handle_(std::make_unique<Handle>()) {
    init_library();
    handle_->session.reset(ssh_new());
    ssh_session s = handle_->session.get();
    if (!s)
        throw SshError("no se pudo crear la sesión SSH");
    // No configuration files and no known-hosts files of whoever runs the application: the
    // device's key is checked against the fingerprint stored with its record.
    int no = 0;
    // libssh reads these options through untyped pointers: the time-out must be a long and the
    // port an unsigned int, hence the local copies.
    long seconds = static_cast<long>(timeout.count());
    unsigned int port = static_cast<unsigned int>(target.port);
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_HOST, target.host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, target.user.c_str());
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds);
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    if (ssh_connect(s) != SSH_OK)
        throw SshError(error_of(s, "no se pudo conectar"));
    host_key_ = fingerprint(s);
    // An empty stored fingerprint counts as none. In that case the caller can take the presented
    // one from host_key().
    if (target.known_host_key && !target.known_host_key->empty() &&
        *target.known_host_key != host_key_) {
        throw SshError(kHostKeyChanged);
    }
    const int rc = ssh_userauth_password(s, nullptr, target.password.c_str());
    if (rc != SSH_AUTH_SUCCESS) {
        throw SshError(rc == SSH_AUTH_DENIED
                           ? "Autenticación fallida (" + error_of(s, "acceso denegado") + ")"
                           : error_of(s, "Autenticación fallida"));
    }
}

// Defined here because destroying the unique_ptr needs the complete Handle, which the header only
// declares.
SshSession::~SshSession() = default;

namespace {

// An SSH channel carries a single exec request, so each command needs a new one. The owner is set
// before the first check, so a refused open or command still frees the channel.
ChannelPtr open_exec(ssh_session s, const std::string &command) {
    ChannelPtr channel(ssh_channel_new(s));
    if (!channel)
        throw SshError(error_of(s, "no se pudo abrir un canal"));
    if (ssh_channel_open_session(channel.get()) != SSH_OK)
        throw SshError(error_of(s, "no se pudo abrir un canal"));
    if (ssh_channel_request_exec(channel.get(), command.c_str()) != SSH_OK) {
        throw SshError(error_of(s, "el televisor rechazó el comando"));
    }
    return channel;
}

} // namespace

SshSession::Output SshSession::run(const std::string &command, std::chrono::seconds limit) {
    ssh_session s = handle_->session.get();
    ChannelPtr channel = open_exec(s, command);
    Output out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    // Both outputs in turns, so that a full error stream never stalls the standard one.
    for (;;) {
        // This read waits up to 50 ms and so paces the loop when the device is silent; the error
        // stream is then drained without waiting.
        const int n = ssh_channel_read_timeout(channel.get(), buf, sizeof buf, 0, 50);
        if (n == SSH_ERROR)
            throw SshError(error_of(s, "canal cerrado"));
        if (n > 0)
            out.out.append(buf, static_cast<std::size_t>(n));
        int e;
        while ((e = ssh_channel_read_nonblocking(channel.get(), buf, sizeof buf, 1)) > 0) {
            out.err.append(buf, static_cast<std::size_t>(e));
        }
        if (e == SSH_ERROR)
            throw SshError(error_of(s, "canal cerrado"));
        // End of file alone is not enough to stop: both reads must also have come back without
        // data in this pass, so output that arrived just before the end is still collected.
        if (n <= 0 && e <= 0 &&
            (ssh_channel_is_eof(channel.get()) || !ssh_channel_is_open(channel.get())))
            break;
        // Tested once per pass, after the reads. When the limit has passed, the exception discards
        // the output gathered so far.
        if (std::chrono::steady_clock::now() > deadline)
            throw SshError("el comando no terminó a tiempo");
    }
    ssh_channel_send_eof(channel.get());
    return out;
}

void SshSession::start_with_input(const std::string &command, const std::string &input,
                                  std::chrono::milliseconds settle) {
    ssh_session s = handle_->session.get();
    ChannelPtr channel = open_exec(s, command);
    if (!input.empty() && ssh_channel_write(channel.get(), input.data(),
                                            static_cast<uint32_t>(input.size())) == SSH_ERROR) {
        throw SshError(error_of(s, "canal cerrado"));
    }
    // Sent even when there is no input, so that a command reading its standard input sees the end
    // instead of waiting.
    ssh_channel_send_eof(channel.get());
    // The channel is closed on return, so this pause is what keeps it open while the remote
    // command starts. The exit status is not looked at.
    std::this_thread::sleep_for(settle);
}

} // namespace ostrevia::devices
