// The central server under oversized and slow requests: the memory its process reaches while it
// refuses or streams large bodies, and how long a normal request waits while more silent clients
// than it has workers hold connections open from one address (aim: under 1 s beside 700 of them).
// Runs the real ostrevia-central; prints its figures.
//   build/bench/bench_request_limits

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "central/central_support.hpp"

namespace {

using namespace ostrevia;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Scans the process's status file for a line that begins with the key and parses the number after
// the colon; std::stoll skips the leading blanks and stops at the unit, so "VmHWM:   20480 kB"
// gives 20480. Returns -1 when the file can't be read or lacks the key, which callers that divide
// by 1024 print as 0 MiB.
long long status_kib(int pid, const std::string &key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon is part of the match so that a longer field name with the same prefix is not
        // taken; rfind with position 0 tests just the start of the line.
        if (line.rfind(key + ":", 0) == 0)
            return std::stoll(line.substr(key.size() + 1));
    }
    return -1;
}

// Resets the process's peak resident size so that each scenario measures its own.
void reset_peak(int pid) {
    // On Linux, writing 5 sets VmHWM back to the current resident size. The temporary stream is
    // destroyed at the end of the statement, which flushes the write before the scenario starts.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `length` is a whole header line without its line end, so the caller chooses between
// Content-Length and Transfer-Encoding. An empty token leaves out the Authorization header. The
// result ends with the blank line, so body bytes can follow directly.
std::string head(const std::string &path, const std::string &type, const std::string &length,
                 const std::string &token = "") {
    return "POST " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + type + "\r\n" +
           length + "\r\n" + (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") +
           "\r\n";
}

// Sends `head`, then `total` bytes of `filler` in pieces of a megabyte, then `tail`; gives the
// answer's status (0 when the server closed without one).
int send_large(int port, const std::string &start, std::size_t total, char filler,
               const std::string &tail) {
    ostrevia::testing::RawConnection c(port);
    if (c.send(start)) {
        const std::string piece(1 << 20, filler);
        std::size_t sent = 0;
        while (sent < total) {
            // The last piece may be shorter than a megabyte, so exactly `total` bytes go out and
            // match the declared Content-Length.
            const std::size_t n = std::min(piece.size(), total - sent);
            // A failed send means the server may have refused the body early; sending stops, but
            // the answer is still read below.
            if (!c.send(piece.substr(0, n)))
                break;
            sent += n;
        }
        c.send(tail);
    }
    return ostrevia::testing::RawConnection::status_of(c.read_all(60s));
}

// Frames data as one HTTP chunk: size in hexadecimal, line end, data, line end. "hello" becomes
// "5\r\nhello\r\n". Empty data would give the zero-size chunk that ends a body.
std::string chunk(const std::string &data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", data.size());
    return std::string(size) + "\r\n" + data + "\r\n";
}

// The clock starts before the connection is opened, so time spent waiting to be accepted and
// served counts too.
double normal_request_ms(int port) {
    const auto start = Clock::now();
    ostrevia::testing::RawConnection c(port);
    c.send("GET /api/version/latest HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    c.read_all(60s);
    return ms_since(start);
}

// Creates the clinic and its admin account with the program's own commands, then serves the same
// data directory twice, with read deadlines of 10 s and 2 s. `dir` is declared before the server
// object, so it outlives each server process.
void run(int argc, char **argv) {
    (void)argc;
    (void)argv;
    ostrevia::testing::TempDir dir;
    const std::string log = dir.path() + "/central.log";
    const std::string bin = ostrevia::testing::central_program();
    ostrevia::testing::run_program(
        {bin, "--data-dir", dir.path(), "crear-clinica", "--id", "c1", "--nombre", "Uno"}, {}, "",
        log);
    ostrevia::testing::run_program({bin, "--data-dir", dir.path(), "crear-cuenta", "--email",
                                    "a@uno.test", "--clinica", "c1", "--rol", "admin"},
                                   {}, "clave-larga-1\n", log);
    for (const int deadline : {10, 2}) {
        ostrevia::testing::CentralProcess central(
            {"--data-dir", dir.path(), "servir"},
            {{"CENTRAL_PORT", "0"}, {"CENTRAL_REQUEST_READ_DEADLINE", std::to_string(deadline)}},
            dir.path() + "/serve-" + std::to_string(deadline) + ".log");
        const int port = central.wait_for_port();
        if (port <= 0)
            throw std::runtime_error("el servidor central no arrancó");
        const int pid = central.pid();
        std::cout << "\n== CENTRAL_REQUEST_READ_DEADLINE=" << deadline << " s ==\n";
        std::cout << "memoria al arrancar: " << status_kib(pid, "VmRSS") / 1024 << " MiB\n";

        // The large-body scenarios run under the 10 s deadline; the waiting times below are
        // measured under both.
        if (deadline == 10) {
            const std::string login =
                R"({"email":"a@uno.test","password":"clave-larga-1","hardware_id":"bench"})";
            ostrevia::testing::RawConnection c(port);
            c.send(head("/api/auth/login", "application/json",
                        "Content-Length: " + std::to_string(login.size())) +
                   login);
            const std::string answer = c.read_all(30s);
            // With exceptions turned off, a body that is not JSON yields a discarded value, which
            // is not an object; the token then stays empty and the error shows the start of the
            // answer.
            const auto body =
                nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
            const std::string token = body.is_object() ? body.value("backup_token", "") : "";
            if (token.empty())
                throw std::runtime_error("sin token de backup: " + answer.substr(0, 300));

            // The closures capture port and token by reference, so they must run inside this
            // block. Each returns one status per connection it opened.
            struct Scenario {
                const char *what;
                std::function<std::vector<int>()> run;
            };
            const std::vector<Scenario> scenarios = {
                {"JSON de 50 MB a /api/auth/login, sin token",
                 [&] {
                     return std::vector<int>{send_large(
                         port,
                         head("/api/auth/login", "application/json", "Content-Length: 52428800"),
                         52428800, ' ', "")};
                 }},
                {"4 subidas de 200 MB en paralelo (token válido)",
                 [&] {
                     // Sized before the threads start: each thread writes its own element, so no
                     // lock is needed as long as the vector is not resized.
                     std::vector<int> statuses(4);
                     std::vector<std::thread> threads;
                     const std::string meta =
                         R"({"sha256":")" + std::string(64, 'a') + R"(","crypto_version":1})";
                     const std::string open =
                         "--B\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n" + meta +
                         "\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; "
                         "filename=\"b.enc\"\r\nContent-Type: application/octet-stream\r\n\r\n";
                     const std::string close = "\r\n--B--\r\n";
                     const std::size_t size = 200u << 20;
                     for (int i = 0; i < 4; ++i) {
                         // `i` is captured by value because the loop changes it; the other
                         // captures stay alive until the joins below.
                         threads.emplace_back([&, i] {
                             statuses[i] = send_large(
                                 port,
                                 head("/api/backups/c1/upload", "multipart/form-data; boundary=B",
                                      "Content-Length: " +
                                          std::to_string(open.size() + size + close.size()),
                                      token) +
                                     open,
                                 size, 'z', close);
                         });
                     }
                     for (auto &t : threads)
                         t.join();
                     return statuses;
                 }},
                {"300 MB de cabeceras de partes, por trozos (token válido; corta al pasar 1000 "
                 "partes)",
                 [&] {
                     ostrevia::testing::RawConnection conn(port);
                     conn.send(head("/api/backups/c1/upload", "multipart/form-data; boundary=B",
                                    "Transfer-Encoding: chunked", token));
                     std::string part;
                     // Each empty part takes 51 bytes, so the loop stops at 20561 parts (1048611
                     // bytes). The first chunk alone therefore passes the 1000 parts named in the
                     // label.
                     while (part.size() < (1u << 20))
                         part += "--B\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n\r\n";
                     const std::string piece = chunk(part);
                     for (std::size_t sent = 0; sent < (300u << 20); sent += part.size()) {
                         if (!conn.send(piece))
                             break;
                     }
                     conn.send("0\r\n\r\n");
                     return std::vector<int>{
                         ostrevia::testing::RawConnection::status_of(conn.read_all(30s))};
                 }},
            };
            for (const auto &s : scenarios) {
                // Order matters: the peak is reset first, then the starting size is read, and
                // VmHWM is read after the scenario ends.
                reset_peak(pid);
                const long long before = status_kib(pid, "VmRSS");
                const auto start = Clock::now();
                const std::vector<int> statuses = s.run();
                const double took = ms_since(start);
                std::cout << s.what << ": respuestas";
                for (const int st : statuses)
                    std::cout << " " << st;
                std::cout << ", pico de memoria " << status_kib(pid, "VmHWM") / 1024
                          << " MiB (antes " << before / 1024 << " MiB), "
                          << static_cast<long long>(took) << " ms\n";
            }
        }

        // Waiting time of a normal request, alone and while silent clients of one address
        // (127.0.0.2) hold connections open or try to: more than the server has workers.
        std::vector<double> alone;
        for (int i = 0; i < 20; ++i)
            alone.push_back(normal_request_ms(port));
        // Sorting puts the median in the middle; with 20 samples, index 10 is the upper of the two
        // central values.
        std::sort(alone.begin(), alone.end());
        std::cout << "solicitud normal sola: mediana " << alone[alone.size() / 2] << " ms\n";
        for (const int count : {250, 700}) {
            std::vector<std::unique_ptr<ostrevia::testing::RawConnection>> silent;
            for (int i = 0; i < count; ++i) {
                silent.push_back(
                    std::make_unique<ostrevia::testing::RawConnection>(port, "127.0.0.2"));
                // The blank line that ends the headers is left out, so the request stays
                // incomplete and the server has to keep waiting for the rest.
                silent.back()->send("GET /api/version/latest HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            }
            // Gives the server time to take in the silent connections before timing starts.
            std::this_thread::sleep_for(200ms);
            std::vector<double> loaded;
            for (int i = 0; i < 5; ++i)
                loaded.push_back(normal_request_ms(port));
            int refused = 0;
            for (auto &c : silent) {
                std::string answer;
                // Counted after the timed requests so that these waits don't affect them.
                // closed_within must come first because it fills `answer`; the condition adds 1 or
                // 0.
                refused += c->closed_within(5ms, &answer) &&
                           ostrevia::testing::RawConnection::status_of(answer) == 503;
            }
            // The sorted order also puts the maximum at the back.
            std::sort(loaded.begin(), loaded.end());
            std::cout << "con " << count
                      << " conexiones mudas desde una dirección (192 hilos; rechazadas con 503: "
                      << refused << "): solicitud normal desde otra, mediana "
                      << loaded[loaded.size() / 2] << " ms, máximo " << loaded.back() << " ms\n";
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    try {
        // Catching here guarantees that the stack unwinds, so the destructors of the server
        // process and the temporary directory run before the program returns 1.
        run(argc, argv);
    } catch (const std::exception &e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
