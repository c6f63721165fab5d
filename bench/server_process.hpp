#pragma once
// Running ostrevia-server as a child process for the benchmarks, and measuring it with wrk.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// Handed to each child, so variables the benchmark sets beforehand reach the server.
extern char **environ;

namespace ostrevia::bench {

using Clock = std::chrono::steady_clock;

// Binding to port 0 makes the kernel choose a free port, and getsockname reads back which one. The
// socket is closed so that the server can bind that number itself.
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Starts `args` with standard output into `out_file` and standard error discarded.
inline pid_t spawn(const std::vector<std::string> &args,
                   const std::string &out_file = "/dev/null") {
    std::vector<char *> argv;
    // The pointers borrow from `args`, which outlives the spawn call. The list must end with a
    // null pointer.
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC clears the previous run's report, so old figures can't be read as new ones.
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting -1. It searches PATH for a bare name
    // such as wrk and uses a name with a slash as it is.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// `start_ms` runs from just before the spawn to the first accepted connection.
struct Running {
    pid_t pid;
    double start_ms;
};

// ostrevia-server with `dir` as its program folder, once it accepts connections. wrk opens all
// its connections from 127.0.0.1: the server lets that one address hold them all (a benchmark's
// own setting wins).
inline Running start_server(const std::string &bin, const std::string &dir, int port) {
    ::setenv("MAX_CONNECTIONS_PER_ADDRESS", "1000", 0);
    const auto t0 = Clock::now();
    const pid_t pid = spawn({bin, "--port", std::to_string(port), "--program-dir", dir});
    while (!accepts(port)) {
        if (Clock::now() - t0 > std::chrono::seconds(20)) {
            std::cerr << "el servidor no arrancó" << std::endl;
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return {pid, std::chrono::duration<double, std::milli>(Clock::now() - t0).count()};
}

// Waits for the exit after the signal, so the caller can delete the server's folder afterwards and
// no zombie is left.
inline void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// A figure stays at -1 when its line isn't found in wrk's report.
struct WrkResult {
    double rate = -1;   // requests per second
    double p99_ms = -1; // 99th percentile latency
    double mean_ms = -1;
};

// 250 us gives 0.25 and 1.5 s gives 1500; ms passes through unchanged.
inline double to_ms(const std::string &value, const std::string &unit) {
    const double v = std::stod(value);
    if (unit == "us")
        return v / 1000.0;
    if (unit == "s")
        return v * 1000.0;
    return v;
}

// wrk with keep-alive connections on two threads; `header` is added to every request.
inline WrkResult wrk(const std::string &url, int connections, int seconds, const std::string &tmp,
                     const std::string &header = "") {
    const std::string out = tmp + "/wrk.txt";
    // wrk refuses more threads than connections, so a single connection gets one thread. The
    // --latency flag adds the percentile table that the 99% figure comes from.
    std::vector<std::string> args = {"wrk", connections > 1 ? "-t2" : "-t1",
                                     "-c" + std::to_string(connections),
                                     "-d" + std::to_string(seconds) + "s", "--latency"};
    if (!header.empty()) {
        args.push_back("-H");
        args.push_back(header);
    }
    args.push_back(url);
    const pid_t pid = spawn(args, out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    WrkResult r;
    std::smatch m;
    if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
        r.rate = std::stod(m[1]);
    if (std::regex_search(text, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))")))
        r.p99_ms = to_ms(m[1], m[2]);
    // Takes the average, the first column of the thread statistics. The "Latency Distribution"
    // heading doesn't match because no number follows it.
    if (std::regex_search(text, m, std::regex(R"(Latency\s+([0-9.]+)(us|ms|s))")))
        r.mean_ms = to_ms(m[1], m[2]);
    // Shows the whole report when no rate was found or some answers were errors; the result is
    // still returned.
    if (r.rate < 0 || text.find("Non-2xx") != std::string::npos)
        std::cerr << text;
    return r;
}

} // namespace ostrevia::bench
