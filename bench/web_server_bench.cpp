// ostrevia-server as a whole process: time from start to accepting connections (first start,
// which makes the keys, and a later one), resident memory when idle, and requests per second for
// the sign-in page against a small static file, measured with wrk in the same run
// (keep-alive, 32 connections).
//   bench_web_server PATH/TO/ostrevia-server [seconds per wrk run, default 5]

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "server_process.hpp"

namespace {

using namespace ostrevia::bench;

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

double wrk_rate(const std::string &url, int seconds, const std::string &tmp) {
    return wrk(url, 32, seconds, tmp).rate;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::cerr << "uso: bench_web_server RUTA/ostrevia-server [segundos]" << std::endl;
        return 2;
    }
    const std::string bin = argv[1];
    const int seconds = argc > 2 ? std::stoi(argv[2]) : 5;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("ostrevia-bench-web-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    const int port = free_port();
    const Running first = start_server(bin, dir.string(), port);
    stop(first.pid);
    const Running server = start_server(bin, dir.string(), port);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long idle = rss_kib(server.pid);

    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    wrk_rate(base + "/iniciosesion", 1, dir.string()); // warm-up
    const double login = wrk_rate(base + "/iniciosesion", seconds, dir.string());
    const double file = wrk_rate(base + "/static/img/logo.svg", seconds, dir.string());
    stop(server.pid);
    std::filesystem::remove_all(dir);

    std::printf(
        "arranque hasta aceptar conexiones: %.1f ms (primer arranque, crea claves: %.1f ms)\n",
        server.start_ms, first.start_ms);
    std::printf("memoria residente en reposo: %.1f MiB\n", static_cast<double>(idle) / 1024.0);
    std::printf("página de inicio de sesión: %.0f peticiones/s\n", login);
    std::printf("archivo estático pequeño:   %.0f peticiones/s\n", file);
    if (file > 0)
        std::printf("razón inicio de sesión / estático: %.2f\n", login / file);
    return 0;
}
