// The waiting-room feed and the desk page of ostrevia-server under wrk.
//  - /api/estado/{token} of a device whose clinic holds 50,000 appointments (100 today, five
//    doctors with staff entries), with 32 and 100 keep-alive connections: requests per second
//    and p99 latency, and the ratio to a small static file served by the same server in the
//    same run;
//    The reference file is asked for as wrk asks (no validator): it answers 200 with its body,
//    which the benchmark checks once and prints;
//  - /turnero of a signed-in secretary for 30 days of five doctors with 30 appointments a day
//    (4,500 rows, each with a telephone and an e-mail for its reminders; the server draws the
//    first 100), one connection: the page's size before compression (aim: under 60 KB), mean
//    and p99 time per page (aim: under 20 ms), and the same for the whole list its script reads
//    from /api/turnero/lista (compact rows, a reminder telephone for every pending one).
//   bench_turnero PATH/TO/ostrevia-server [seconds per wrk run, default 5]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "accounts/auth.hpp"
#include "accounts/session_store.hpp"
#include "accounts/tenant_registry.hpp"
#include "clinical/database.hpp"
#include "core/config.hpp"
#include "desk/turnero_routes.hpp"
#include "server_process.hpp"
#include "turnero_data.hpp"
#include "util/http_client.hpp"
#include "web/session.hpp"

namespace {

using namespace ostrevia;
using namespace ostrevia::bench;

void print_wrk(const char *what, const WrkResult &r, double reference) {
    std::printf("%-42s %9.0f peticiones/s   p99 %7.2f ms", what, r.rate, r.p99_ms);
    if (reference > 0)
        std::printf("   razón al estático %.3f", r.rate / reference);
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "uso: bench_turnero RUTA/ostrevia-server [segundos]\n");
        return 2;
    }
    const std::string bin = argv[1];
    const int seconds = argc > 2 ? std::stoi(argv[2]) : 5;
    util::http_global_init();
    const auto dir = std::filesystem::temp_directory_path() /
                     ("ostrevia-bench-turnero-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("SECRET_KEY", "bench-turnero", 1);
    ConfigSources sources = Config::build_sources();
    sources.program_dir = dir.string();
    const auto config = std::make_shared<const Config>(Config::load(std::move(sources)));
    install_config(config);

    // Feed clinic: 500 days of 100 appointments, today among them.
    seed("sala", -400, 500, 100);
    for (const char *m : kMedicos)
        tenant_registry::guardar_staff("sala", m, std::string("Dr/a ") + m,
                                       std::string("Consultorio 1"), std::string("medico"));
    const auto device = auth_service().crear_rpi("Sala de espera", "sala");
    tenant_registry::guardar_rpi(*device.value, "sala", std::string("Sala de espera"));
    // Desk clinic: 30 days from today, five doctors with 30 appointments a day each.
    seed("escritorio", 0, 30, 150);
    // A signed-in secretary, with her sign-in open in the server's session store.
    const web::SessionCodec codec(config->SECRET_KEY, config->PERMANENT_SESSION_LIFETIME);
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    SqliteSessionStore(SqliteSessionStore::path_in(config->DATA_DIR)).add("bench-sid", now);
    const std::string cookie = codec.encode({{"_user_id", "sec@c.test"},
                                             {"role", "secretaria"},
                                             {"display_name", "Secretaria"},
                                             {"active_clinica_id", "escritorio"},
                                             {"active_clinica_nombre", "Escritorio"},
                                             {"is_admin", false},
                                             {"_sid", "bench-sid"},
                                             {"_signed_in", now}});

    const int port = free_port();
    const Running server = start_server(bin, dir.string(), port);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string feed = base + "/api/estado/" + *device.value;
    const std::string file = base + "/static/img/logo.svg";
    auto get = [](const std::string &url, const std::string &session = "") {
        util::HttpRequest request;
        request.url = url;
        if (!session.empty())
            request.headers.emplace_back("Cookie", "session=" + session);
        return util::http_request(request);
    };
    // What wrk gets: the whole body, never a 304 (it sends no validator).
    const util::HttpResponse file_answer = get(file);
    const util::HttpResponse feed_answer = get(feed);
    const util::HttpResponse desk_answer = get(base + "/turnero", cookie);
    if (file_answer.status != 200 || file_answer.body.empty() || feed_answer.status != 200 ||
        desk_answer.status != 200) {
        std::fprintf(stderr, "respuestas inesperadas: estático %ld, feed %ld, turnero %ld\n",
                     file_answer.status, feed_answer.status, desk_answer.status);
        stop(server.pid);
        std::filesystem::remove_all(dir);
        return 1;
    }
    wrk(feed, 32, 1, dir.string()); // warm-up
    const WrkResult file32 = wrk(file, 32, seconds, dir.string());
    const WrkResult feed32 = wrk(feed, 32, seconds, dir.string());
    const WrkResult file100 = wrk(file, 100, seconds, dir.string());
    const WrkResult feed100 = wrk(feed, 100, seconds, dir.string());
    const WrkResult desk =
        wrk(base + "/turnero", 1, seconds, dir.string(), "Cookie: session=" + cookie);
    const WrkResult list =
        wrk(base + "/api/turnero/lista", 1, seconds, dir.string(), "Cookie: session=" + cookie);
    stop(server.pid);
    std::filesystem::remove_all(dir);

    std::printf(
        "Feed de la sala de espera (50.000 turnos, 100 hoy, 5 médicos; por llamada: 2 conexiones,\n"
        "registro y base de la clínica, y a lo sumo 6 filas convertidas):\n");
    std::printf("archivo estático: %s, 200 con %zu bytes; feed: 200 con %zu bytes\n",
                file.substr(base.size()).c_str(), file_answer.body.size(), feed_answer.body.size());
    print_wrk("archivo estático, 32 conexiones", file32, 0);
    print_wrk("/api/estado/{token}, 32 conexiones", feed32, file32.rate);
    print_wrk("archivo estático, 100 conexiones", file100, 0);
    print_wrk("/api/estado/{token}, 100 conexiones", feed100, file100.rate);
    std::printf("Página del turnero (30 días, 5 médicos, 30 turnos por día y médico: 4.500 filas, "
                "100 dibujadas\n"
                "por el servidor; objetivo < 60 KB y < 20 ms) y la lista completa que lee su "
                "script:\n");
    std::printf("%-42s %9.1f KB sin comprimir (%zu bytes)\n", "/turnero, tamaño",
                static_cast<double>(desk_answer.body.size()) / 1024.0, desk_answer.body.size());
    std::printf("%-42s %9.1f páginas/s    media %6.1f ms   p99 %6.1f ms\n", "/turnero, 1 conexión",
                desk.rate, desk.mean_ms, desk.p99_ms);
    std::printf("%-42s %9.1f pedidos/s    media %6.1f ms   p99 %6.1f ms\n",
                "/api/turnero/lista, 1 conexión", list.rate, list.mean_ms, list.p99_ms);
    return 0;
}
