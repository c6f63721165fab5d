// ostrevia-server as a whole process: time from start to accepting connections (first start,
// which makes the keys, and a later one), resident memory when idle, and requests per second for
// the sign-in page against a small static file, measured with wrk in the same run
// (keep-alive, 32 connections).
//   bench_web_server PATH/TO/ostrevia-server [seconds per wrk run, default 5]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& out_file = "/dev/null") {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

struct Running {
    pid_t pid;
    double start_ms;
};

Running start_server(const std::string& bin, const std::string& dir, int port) {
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

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

double wrk_rate(const std::string& url, int seconds, const std::string& tmp) {
    const std::string out = tmp + "/wrk.txt";
    const pid_t pid = spawn({"wrk", "-t2", "-c32", "-d" + std::to_string(seconds) + "s", url}, out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::stod(m[1]);
    if (text.find("Non-2xx") != std::string::npos) std::cerr << text;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "uso: bench_web_server RUTA/ostrevia-server [segundos]" << std::endl;
        return 2;
    }
    const std::string bin = argv[1];
    const int seconds = argc > 2 ? std::stoi(argv[2]) : 5;
    const auto dir = std::filesystem::temp_directory_path() / ("ostrevia-bench-web-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    const int port = free_port();
    const Running first = start_server(bin, dir.string(), port);
    stop(first.pid);
    const Running server = start_server(bin, dir.string(), port);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long idle = rss_kib(server.pid);

    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    wrk_rate(base + "/iniciosesion", 1, dir.string());  // warm-up
    const double login = wrk_rate(base + "/iniciosesion", seconds, dir.string());
    const double file = wrk_rate(base + "/static/img/logo.svg", seconds, dir.string());
    stop(server.pid);
    std::filesystem::remove_all(dir);

    std::printf("arranque hasta aceptar conexiones: %.1f ms (primer arranque, crea claves: %.1f ms)\n",
                server.start_ms, first.start_ms);
    std::printf("memoria residente en reposo: %.1f MiB\n", static_cast<double>(idle) / 1024.0);
    std::printf("página de inicio de sesión: %.0f peticiones/s\n", login);
    std::printf("archivo estático pequeño:   %.0f peticiones/s\n", file);
    if (file > 0) std::printf("razón inicio de sesión / estático: %.2f\n", login / file);
    return 0;
}
