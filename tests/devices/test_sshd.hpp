#pragma once
// A real OpenSSH server for the TV device tests: started on 127.0.0.1 at a free port with its
// own configuration and host key, signing in the throw-away account that scripts/test creates
// (OSTREVIA_TEST_SSH_USER / OSTREVIA_TEST_SSH_PASSWORD). Stand-ins for `sudo` and `journalctl`
// come first on the account's PATH; they record into a folder of the test.
//
// Tests that use it share that account's home folder: CTest runs them under one resource lock.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/test_env.hpp"

namespace ostrevia::testing {

struct SshAccount {
    std::string user;
    std::string password;
    std::string home;
    unsigned uid = 0;
    unsigned gid = 0;
};

// The throw-away account, when the environment names one that exists and this process is root.
std::optional<SshAccount> ssh_account();

// Skips the current case when no account is there, and fails it instead under CI; fails a case
// not declared with SSH_TEST_F.
#define OSTREVIA_REQUIRE_SSH()                                                                     \
    OSTREVIA_REQUIRE_SERVERS_(ssh, ::ostrevia::testing::ssh_account().has_value())

class TestSshd {
  public:
    explicit TestSshd(const SshAccount &account);
    ~TestSshd();
    TestSshd(const TestSshd &) = delete;
    TestSshd &operator=(const TestSshd &) = delete;

    int port() const { return port_; }
    // The host key's fingerprint as ssh-keygen prints it ("SHA256:...").
    std::string fingerprint() const;
    // Stops the server, gives it a new host key and starts it again on the same port: a
    // reinstalled device, or someone else answering at its address.
    void replace_host_key();

    // What sshd itself logged (at level VERBOSE): one line per connection it took ("Connection
    // from …") and per password it checked ("Accepted password for …", "Failed password for …").
    std::string log() const;
    // The connections it took and the passwords it accepted, counted in that log.
    std::size_t connections() const;
    std::size_t sign_ins() const;

    // What the stand-in sudo received, or nothing when it did not run; waits a little for it.
    std::optional<std::string> sudo_args(bool wait = true) const;
    std::optional<std::string> sudo_stdin(bool wait = true) const;
    void clear_records() const;
    // The lines the stand-in journalctl prints.
    void set_journal(const std::string &text) const;

  private:
    void start();
    void stop();
    std::optional<std::string> record(const std::string &name, bool wait) const;

    SshAccount account_;
    TempDir dir_;
    std::string standins_;
    std::string records_;
    int port_ = 0;
    int pid_ = -1;
};

// Runs a program with an argument vector (fails the test when it cannot be started or exits
// with another status than 0); gives its output.
std::string run_ok(const std::vector<std::string> &argv);

} // namespace ostrevia::testing
