#pragma once
// One SSH connection to a TV device with password sign-in, over libssh. The connection is
// closed when the object goes; it never outlives the operation that opened it. Errors throw
// SshError with the text to show.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace ostrevia::devices {

class SshError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The text of a device whose host key is not the one stored.
extern const char *const kHostKeyChanged;

struct SshTarget {
    std::string host;
    int port = 22;
    std::string user;
    std::string password;
    // SHA-256 fingerprint ("SHA256:..." as ssh-keygen prints it) stored for the device; none
    // trusts the key presented on this first connection.
    std::optional<std::string> known_host_key;
};

class SshSession {
  public:
    // Connects within `timeout`, checks the host key against `target.known_host_key` before any
    // password is sent, and signs in with the password.
    SshSession(const SshTarget &target, std::chrono::seconds timeout);
    ~SshSession();
    SshSession(const SshSession &) = delete;
    SshSession &operator=(const SshSession &) = delete;

    // The fingerprint the device presented.
    const std::string &host_key() const { return host_key_; }

    struct Output {
        std::string out;
        std::string err;
    };
    // Runs a command line (the remote user's shell reads it) and reads both of its outputs to
    // the end, at most until `limit` has passed.
    Output run(const std::string &command, std::chrono::seconds limit);
    // Starts a command line, writes `input` to its standard input and closes it, then waits
    // `settle` so that the command reaches the device, without waiting for its end.
    void start_with_input(const std::string &command, const std::string &input,
                          std::chrono::milliseconds settle);

  private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    std::string host_key_;
};

} // namespace ostrevia::devices
