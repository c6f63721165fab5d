// ostrevia-server: the application without a window, for headless machines, reverse proxies,
// tests and benchmarks.
//   ostrevia-server [--host 127.0.0.1] [--port 5001] [--program-dir DIR]
// --program-dir makes DIR the program folder: .env is read there and, in a development build,
// the data directory is DIR (tests and benchmarks use a fresh one).

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/app_factory.hpp"
#include "core/config.hpp"
#include "core/start_failure.hpp"
#include "db/jobs.hpp"
#include "util/http_client.hpp"
#include "util/stop_signals.hpp"
#include "web/deadline_check.hpp"

int main(int argc, char **argv) {
    using namespace ostrevia;
    restrict_created_files();
    // SIGINT and SIGTERM are taken by a thread of their own that stops the server cleanly.
    util::block_stop_signals();
    util::http_global_init();
    std::string host = "127.0.0.1";
    int port = 5001;
    std::string program_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--host" || arg == "--port" || arg == "--program-dir") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--host") {
                host = value;
            } else if (arg == "--program-dir") {
                program_dir = value;
            } else {
                try {
                    port = std::stoi(value);
                } catch (const std::exception &) {
                    std::cerr << "Puerto inválido: " << value << std::endl;
                    return 2;
                }
            }
        } else if (arg == "--help" || arg == "-h") {
            std::cout
                << "Uso: ostrevia-server [--host DIRECCIÓN] [--port PUERTO] [--program-dir CARPETA]"
                << std::endl;
            return 0;
        } else {
            std::cerr << "Opción desconocida: " << arg << std::endl;
            return 2;
        }
    }
    try {
        ConfigSources sources = Config::build_sources();
        if (!program_dir.empty())
            sources.program_dir = program_dir;
        auto config = std::make_shared<const Config>(Config::load(std::move(sources)));
        install_config(config);
        web::check_request_deadlines();
        auto app = create_app(*config);
        const int bound = app->bind(host, port);
        if (bound <= 0) {
            std::cerr << "No se pudo escuchar en " << host << ":" << port
                      << " (¿el puerto está ocupado?)" << std::endl;
            return 1;
        }
        // A running backup, restore or upload ends first (within a few seconds), removing what it
        // was writing; its job is recorded as interrupted.
        util::on_stop_signal([&app] {
            jobs::detener_todos(std::chrono::seconds(5));
            app->stop();
        });
        std::cout << "Ostrevia " << config->APP_VERSION << " escuchando en http://" << host << ":"
                  << bound << "/ (datos en " << config->DATA_DIR << ")" << std::endl;
        app->serve();
        std::cout << "Ostrevia detenido." << std::endl;
        std::_Exit(0); // the signal thread may still be waiting
    } catch (const std::exception &e) {
        return start_failure(e, "Ostrevia");
    }
    return 0;
}
