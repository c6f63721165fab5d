#include "test_sshd.hpp"

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "devices/run_program.hpp"
#include "support/http_support.hpp"
#include "util/files.hpp"
#include "util/wait_for_server.hpp"

// POSIX leaves this declaration to the program; start() hands the environment on to sshd
// unchanged.
extern char **environ;

namespace ostrevia::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An empty variable counts as an unset one. Root is required because the server is started and its
// folders are handed to another user.
std::optional<SshAccount> ssh_account() {
    const char *user = std::getenv("OSTREVIA_TEST_SSH_USER");
    const char *password = std::getenv("OSTREVIA_TEST_SSH_PASSWORD");
    if (!user || !*user || !password || !*password || ::geteuid() != 0)
        return std::nullopt;
    // getpwnam returns storage that a later call may overwrite, so the fields are copied out at
    // once.
    const passwd *pw = ::getpwnam(user);
    if (!pw)
        return std::nullopt;
    return SshAccount{user, password, pw->pw_dir, pw->pw_uid, pw->pw_gid};
}

// A failure is recorded without ending the test, and the caller still receives the output there
// was.
std::string run_ok(const std::vector<std::string> &argv) {
    const auto r = devices::run_program(argv, 30s);
    EXPECT_TRUE(r.ok) << argv[0] << ": " << r.error;
    return r.output;
}

namespace {

void write_file(const std::string &path, const std::string &content, fs::perms mode) {
    // The unnamed stream closes at the end of this statement, so the content is on file before the
    // mode changes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(path, mode);
}

// Mode 0755: the SSH account can enter folders and run scripts but not change them.
constexpr auto kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                       fs::perms::others_read | fs::perms::others_exec;

} // namespace

TestSshd::TestSshd(const SshAccount &account) : account_(account) {
    // The account must reach the stand-ins: every folder on the way is opened for reading.
    for (fs::path p = dir_.path(); p != p.root_path(); p = p.parent_path()) {
        const auto perms = fs::status(p).permissions();
        if ((perms & fs::perms::others_exec) == fs::perms::none)
            fs::permissions(p, kOpen);
    }
    standins_ = dir_.file("bin");
    records_ = dir_.file("records");
    fs::create_directories(standins_);
    fs::create_directories(records_);
    fs::permissions(standins_, kOpen);
    fs::permissions(records_, fs::perms::all);
    ::chown(records_.c_str(), account.uid, account.gid);
    write_file(standins_ + "/sudo",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + records_ +
                   "/sudo_args.tmp'\n"
                   "cat > '" +
                   records_ +
                   "/sudo_stdin.tmp'\n"
                   "mv '" +
                   records_ + "/sudo_stdin.tmp' '" + records_ +
                   "/sudo_stdin'\n"
                   "mv '" +
                   records_ + "/sudo_args.tmp' '" + records_ + "/sudo_args'\n",
               kOpen);
    // Called as `journalctl -n COUNT --no-pager`: the last COUNT lines of the test's journal.
    write_file(standins_ + "/journalctl",
               "#!/bin/sh\ntail -n \"$2\" '" + dir_.file("journal") + "' 2>/dev/null\n", kOpen);
    set_journal("");

    if (!fs::exists("/run/sshd"))
        fs::create_directories("/run/sshd");
    run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_.file("host_key")});
    port_ = unused_port();
    write_file(dir_.file("sshd_config"),
               "ListenAddress 127.0.0.1\n"
               "Port " +
                   std::to_string(port_) +
                   "\n"
                   "HostKey " +
                   dir_.file("host_key") +
                   "\n"
                   "PidFile none\n"
                   "UsePAM no\n"
                   "PasswordAuthentication yes\n"
                   "KbdInteractiveAuthentication no\n"
                   "PubkeyAuthentication no\n"
                   "PermitRootLogin no\n"
                   "AllowUsers " +
                   account.user +
                   "\n"
                   "AuthorizedKeysFile none\n"
                   "SetEnv PATH=" +
                   standins_ +
                   ":/usr/bin:/bin\n"
                   "LogLevel VERBOSE\n",
               fs::perms::owner_read | fs::perms::owner_write);
    start();
}

TestSshd::~TestSshd() {
    // Runs before the members are destroyed, so the server is gone before its folder object is.
    stop();
}

void TestSshd::start() {
    const std::string log = dir_.file("sshd.log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Appending keeps the output of an earlier run when the server is restarted.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const std::string config = dir_.file("sshd_config");
    // -D keeps sshd in the foreground, so the spawned pid is the server's own and stop() can
    // signal it; -e sends its log to stderr, which is the file above. sshd insists on being
    // started by an absolute path.
    std::vector<std::string> argv = {"/usr/sbin/sshd", "-D", "-e", "-f", config};
    std::vector<char *> args;
    // These pointers lead into the strings of argv, which must stay unchanged until the spawn has
    // returned.
    for (auto &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself. pid_ is set only after this check, so a failed
    // spawn leaves nothing for stop() to signal.
    if (rc != 0)
        throw std::runtime_error("no se pudo iniciar sshd");
    pid_ = pid;
    // When the constructor throws, the destructor does not run, so the child has to be stopped
    // here before the exception leaves.
    if (!util::wait_for_server("127.0.0.1", port_, 10s, 500ms, 20ms)) {
        std::string text;
        util::read_file(log, text);
        stop();
        throw std::runtime_error("sshd no respondió: " + text);
    }
}

void TestSshd::stop() {
    // Makes a second stop harmless. It also keeps -1 away from kill(), where it would signal every
    // process that root may signal.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The wait above has seen the process end, so its listening socket is closed before a restart
    // binds the port again.
    pid_ = -1;
}

std::string TestSshd::fingerprint() const {
    // "256 SHA256:... comment (ED25519)"
    const std::string line =
        run_ok({"ssh-keygen", "-l", "-E", "sha256", "-f", dir_.file("host_key.pub")});
    // For "256 SHA256:abc tv (ED25519)" the start is 4 and the next space is at 14, which gives
    // the 10 characters "SHA256:abc".
    const auto start = line.find("SHA256:");
    return line.substr(start, line.find(' ', start) - start);
}

void TestSshd::replace_host_key() {
    stop();
    // ssh-keygen asks before it overwrites a key file, so the old pair goes first.
    fs::remove(dir_.file("host_key"));
    fs::remove(dir_.file("host_key.pub"));
    run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_.file("host_key")});
    start();
}

std::string TestSshd::log() const {
    std::string text;
    util::read_file(dir_.file("sshd.log"), text);
    return text;
}

namespace {

std::size_t occurrences(const std::string &text, const std::string &phrase) {
    std::size_t count = 0;
    for (auto at = text.find(phrase); at != std::string::npos; at = text.find(phrase, at + 1))
        ++count;
    return count;
}

} // namespace

std::size_t TestSshd::connections() const {
    return occurrences(log(), "Connection from ");
}

std::size_t TestSshd::sign_ins() const {
    return occurrences(log(), "Accepted password for ");
}

std::optional<std::string> TestSshd::record(const std::string &name, bool wait) const {
    // The stand-in renames its records into place when it has read everything.
    const auto deadline = std::chrono::steady_clock::now() + (wait ? 10s : 0s);
    // Reads before looking at the clock, so with `wait` false there is still exactly one attempt.
    for (;;) {
        std::string text;
        if (util::read_file(records_ + "/" + name, text))
            return text;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

std::optional<std::string> TestSshd::sudo_args(bool wait) const {
    return record("sudo_args", wait);
}
std::optional<std::string> TestSshd::sudo_stdin(bool wait) const {
    return record("sudo_stdin", wait);
}

// Needed between two runs of sudo in one test; otherwise record() returns the earlier run's file
// at once.
void TestSshd::clear_records() const {
    for (const auto &e : fs::directory_iterator(records_))
        fs::remove(e.path());
}

void TestSshd::set_journal(const std::string &text) const {
    // Mode 0644, readable by the account that runs the journalctl script. The earlier text is
    // replaced, not extended.
    write_file(dir_.file("journal"), text,
               kOpen & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
}

} // namespace ostrevia::testing
