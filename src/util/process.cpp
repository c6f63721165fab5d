#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace ostrevia::util {

namespace {

constexpr const char *kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

bool is_executable_file(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

struct Pipe {
    int fd[2] = {-1, -1};
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void close_end(int i) {
        if (fd[i] >= 0)
            ::close(fd[i]);
        fd[i] = -1;
    }
    ~Pipe() {
        close_end(0);
        close_end(1);
    }
};

// Reads what is available from `fd` into `into`; false once the pipe is closed.
bool drain(int fd, std::string &into) {
    char buf[8192];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// The variables a program may need from ours to run as the user expects: where programs are, the
// user's folder, language and time zone. Nothing else of ours (the keys, the database
// settings) reaches it.
constexpr const char *kPassedOn[] = {"PATH", "HOME", "LANG", "LC_ALL", "LC_CTYPE", "TZ"};

std::vector<std::string>
child_environment(const std::vector<std::pair<std::string, std::string>> &extra_env) {
    std::vector<std::string> env;
    auto given = [&](const std::string &name) {
        return std::any_of(extra_env.begin(), extra_env.end(),
                           [&](const auto &kv) { return kv.first == name; });
    };
    for (const char *name : kPassedOn) {
        if (given(name))
            continue;
        const char *value = std::getenv(name);
        if (value) {
            env.push_back(std::string(name) + "=" + value);
        } else if (std::string_view(name) == "PATH") {
            env.push_back(std::string("PATH=") + kDefaultPath);
        }
    }
    for (const auto &[k, v] : extra_env)
        env.push_back(k + "=" + v);
    return env;
}

// Marks every descriptor from 3 up close-on-exec, in the child between fork and exec: the
// program gets none of ours (listening and client sockets, database files), while the pipe that
// reports a failed exec stays usable until the exec.
void close_inherited_on_exec(int highest) {
#ifdef CLOSE_RANGE_CLOEXEC
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
#endif
    for (int fd = 3; fd <= highest; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0)
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Writes what it can of `input` from `offset` to the non-blocking pipe `fd` without letting a
// closed reader end this process with SIGPIPE; false once nothing more can be written.
bool feed(int fd, const std::string &input, std::size_t &offset) {
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    const ssize_t n = ::write(fd, input.data() + offset, input.size() - offset);
    const int e = errno;
    if (n < 0 && e == EPIPE) {
        // Take the signal this write raised for this thread before unblocking it.
        const timespec now{0, 0};
        while (::sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (n > 0)
        offset += static_cast<std::size_t>(n);
    if (n < 0 && (e == EAGAIN || e == EINTR))
        return true;
    return n >= 0 && offset < input.size();
}

ProgramResult run(const std::vector<std::string> &argv,
                  const std::vector<std::pair<std::string, std::string>> &extra_env,
                  const std::string *input, std::chrono::seconds timeout,
                  const std::atomic<bool> *cancel);

} // namespace

ProgramResult run_program(const std::vector<std::string> &argv,
                          const std::vector<std::pair<std::string, std::string>> &extra_env,
                          std::chrono::seconds timeout, const std::atomic<bool> *cancel) {
    return run(argv, extra_env, nullptr, timeout, cancel);
}

ProgramResult
run_program_with_input(const std::vector<std::string> &argv,
                       const std::vector<std::pair<std::string, std::string>> &extra_env,
                       const std::string &input, std::chrono::seconds timeout) {
    return run(argv, extra_env, &input, timeout, nullptr);
}

std::optional<std::string> find_program(const std::string &name) {
    if (name.empty())
        return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name))
            return name;
        return std::nullopt;
    }
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : kDefaultPath;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = dirs.find(':', start);
        std::string dir =
            dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty())
            dir = ".";
        const std::string candidate = dir + "/" + name;
        if (is_executable_file(candidate))
            return candidate;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return std::nullopt;
}

namespace {

ProgramResult run(const std::vector<std::string> &argv,
                  const std::vector<std::pair<std::string, std::string>> &extra_env,
                  const std::string *input, std::chrono::seconds timeout,
                  const std::atomic<bool> *cancel) {
    ProgramResult result;
    if (argv.empty()) {
        result.error = "sin programa";
        return result;
    }
    // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
    std::vector<std::string> env_text = child_environment(extra_env);
    std::vector<char *> envp;
    for (auto &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char *> argp;
    for (auto &a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);

    // The highest descriptor number, for the child's fallback when close_range is missing.
    rlimit files{};
    const int highest = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                            ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20)) - 1
                            : 65535;

    Pipe in, out, err, status;
    if ((input && !in.open()) || !out.open() || !err.open() || !status.open()) {
        result.error = std::string("no se pudo crear una tubería: ") + std::strerror(errno);
        return result;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        result.error = std::string("no se pudo crear el proceso: ") + std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        // Signals blocked by the server (SIGINT, SIGTERM) must not stay blocked in the child.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (input) {
            ::dup2(in.fd[0], 0);
        } else {
            const int devnull = ::open("/dev/null", O_RDONLY);
            if (devnull >= 0)
                ::dup2(devnull, 0);
        }
        ::dup2(out.fd[1], 1);
        ::dup2(err.fd[1], 2);
        close_inherited_on_exec(highest);
        ::execve(argp[0], argp.data(), envp.data());
        const int e = errno;
        (void)!::write(status.fd[1], &e, sizeof e);
        ::_exit(127);
    }
    ::setpgid(pid, pid); // also here, so the group exists before we may signal it
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);
    status.close_end(1);
    int exec_errno = 0;
    if (::read(status.fd[0], &exec_errno, sizeof exec_errno) ==
        static_cast<ssize_t>(sizeof exec_errno)) {
        ::waitpid(pid, nullptr, 0);
        result.error =
            std::string("no se pudo ejecutar ") + argv[0] + ": " + std::strerror(exec_errno);
        return result;
    }
    result.started = true;
    std::size_t written = 0;
    bool in_open = input != nullptr;
    if (in_open) {
        ::fcntl(in.fd[1], F_SETFL, ::fcntl(in.fd[1], F_GETFL) | O_NONBLOCK);
        if (input->empty()) {
            in.close_end(1);
            in_open = false;
        }
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool out_open = true, err_open = true;
    bool ending = false;
    auto kill_at = std::chrono::steady_clock::time_point::max();
    while (out_open || err_open) {
        const auto now = std::chrono::steady_clock::now();
        if (!ending && (now >= deadline || (cancel && cancel->load()))) {
            (now >= deadline ? result.timed_out : result.cancelled) = true;
            ::kill(-pid, SIGTERM);
            ending = true;
            kill_at = now + std::chrono::seconds(2);
        }
        if (ending && now >= kill_at) {
            ::kill(-pid, SIGKILL);
            kill_at = std::chrono::steady_clock::time_point::max();
        }
        pollfd fds[3] = {{out_open ? out.fd[0] : -1, POLLIN, 0},
                         {err_open ? err.fd[0] : -1, POLLIN, 0},
                         {in_open ? in.fd[1] : -1, POLLOUT, 0}};
        const int ready = ::poll(fds, 3, 100); // short, so the deadline and `cancel` are seen
        if (ready < 0 && errno != EINTR)
            break;
        if (in_open && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            if (!feed(in.fd[1], *input, written)) {
                in.close_end(1); // all written, or the program closed its input
                in_open = false;
            }
        }
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            out_open = drain(out.fd[0], result.out);
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            err_open = drain(err.fd[0], result.err);
    }
    // The pipes are closed: the program has ended, or closed them and goes on; the time limit
    // and the cancellation still hold until it has ended.
    int wstatus = 0;
    while (true) {
        const pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR))
            break;
        const auto now = std::chrono::steady_clock::now();
        if (!ending && (now >= deadline || (cancel && cancel->load()))) {
            (now >= deadline ? result.timed_out : result.cancelled) = true;
            ending = true;
        }
        if (ending) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ending)
        ::kill(-pid, SIGKILL); // children that kept running in the group
    if (WIFEXITED(wstatus))
        result.exit_status = WEXITSTATUS(wstatus);
    return result;
}

} // namespace

} // namespace ostrevia::util
