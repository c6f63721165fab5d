// ostrevia-central: the central account server and its operator commands.
//   ostrevia-central [--data-dir CARPETA] [servir [--inicializar-si-vacio]]
//   ostrevia-central [--data-dir CARPETA] inicializar-si-vacio [--clinica-id ID] [--clinica-nombre
//   N] [--email E] ostrevia-central [--data-dir CARPETA] crear-clinica --id ID --nombre NOMBRE
//   [--db-host ... --db-user U] ostrevia-central [--data-dir CARPETA] crear-cuenta --email E
//   --clinica ID --rol ROL [--nombre N] ... ostrevia-central [--data-dir CARPETA] listar
//   ostrevia-central [--data-dir CARPETA] revocar-tokens-backup --clinica ID
//   ostrevia-central [--data-dir CARPETA] servidores --clinica ID [--registrar I --nombre N |
//   --revocar I]
//   ostrevia-central [--data-dir CARPETA] credenciales-db --clinica ID --db-host ... --db-user U
//   ostrevia-central [--data-dir CARPETA] 2fa-restablecer --email EMAIL
// Settings come from the environment and the .env of the data folder (CENTRAL_* variables).

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "central/central_api.hpp"
#include "central/central_cli.hpp"
#include "central/central_service.hpp"
#include "core/password_hash.hpp"
#include "core/start_failure.hpp"
#include "util/http_client.hpp"
#include "util/stop_signals.hpp"
#include "web/deadline_check.hpp"

namespace {

const char *const kUsage =
    "Uso: ostrevia-central [--data-dir CARPETA] [COMANDO] [OPCIONES]\n"
    "Comandos:\n"
    "  servir [--inicializar-si-vacio]   atiende la API (el comando por omisión)\n"
    "  inicializar-si-vacio [--clinica-id ID] [--clinica-nombre NOMBRE] [--email EMAIL]\n"
    "  crear-clinica --id ID --nombre NOMBRE [--db-host SERVIDOR --db-port PUERTO --db-name BASE "
    "--db-user USUARIO]\n"
    "  crear-cuenta --email EMAIL --clinica ID --rol admin|medico|secretaria [--nombre NOMBRE]\n"
    "               [--consultorio CONSULTORIO] [--medico-asignado EMAIL]\n"
    "  listar\n"
    "  revisar-ids   lista las clínicas cuyo identificador no es solo letras, números, '-' y '_'\n"
    "  servidores --clinica ID [--registrar INSTALACION --nombre NOMBRE | --revocar "
    "INSTALACION]\n"
    "               lista, registra o revoca los servidores de la clínica (los únicos que reciben\n"
    "               las credenciales de su base de datos)\n"
    "  credenciales-db --clinica ID --db-host SERVIDOR [--db-port PUERTO] --db-name BASE "
    "--db-user USUARIO\n"
    "               guarda nuevas credenciales de la base PostgreSQL de la clínica\n"
    "  revocar-tokens-backup --clinica ID   revoca todos los tokens de subida de copias de la "
    "clínica\n"
    "  2fa-restablecer --email EMAIL   desactiva la verificación en dos pasos de la cuenta (perdió "
    "el\n"
    "               teléfono) y cierra sus sesiones\n"
    "Las contraseñas se leen de la entrada estándar (una línea) o se piden sin eco; nunca van en "
    "la\n"
    "línea de comandos.\n";

int serve(ostrevia::central::CentralService &service) {
    using namespace ostrevia;
    const auto &cfg = service.config();
    auto app = central::create_central_app(service);
    const int bound = app->bind(cfg.host, cfg.port);
    if (bound <= 0) {
        std::cerr << "No se pudo escuchar en " << cfg.host << ":" << cfg.port
                  << " (¿el puerto está ocupado?)" << std::endl;
        return 1;
    }
    util::on_stop_signal([&app] { app->stop(); });
    std::cout << "Servidor central de Ostrevia escuchando en " << (cfg.tls() ? "https" : "http")
              << "://" << cfg.host << ":" << bound << "/ (datos en " << cfg.data_dir
              << ", almacenamiento " << (cfg.postgresql() ? "PostgreSQL" : "SQLite") << ")"
              << std::endl;
    app->serve();
    std::cout << "Servidor central detenido." << std::endl;
    std::_Exit(0); // the signal thread may still be waiting
}

} // namespace

int main(int argc, char **argv) {
    using namespace ostrevia;
    restrict_created_files();
    util::block_stop_signals();
    util::http_global_init();

    std::vector<std::string> args(argv + 1, argv + argc);
    std::string data_dir;
    if (args.size() >= 2 && args[0] == "--data-dir") {
        data_dir = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    std::string command = "servir";
    if (!args.empty()) {
        if (args[0] == "--help" || args[0] == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (args[0].rfind("--", 0) != 0) {
            command = args[0];
            args.erase(args.begin());
        }
    }
    bool init_first = false;
    if (command == "servir") {
        for (const auto &a : args) {
            if (a != "--inicializar-si-vacio") {
                std::cerr << "Opción desconocida: " << a << "\n" << kUsage;
                return 2;
            }
            init_first = true;
        }
    }
    try {
        const auto config = central::CentralConfig::load(data_dir, Environment::process());
        if (command == "servir") {
            config.check_listen_address();
            web::check_request_deadlines();
        }
        // Always the production cost: no setting lowers it.
        central::CentralService service(config, central::system_clock_seconds, {},
                                        password_hash::kProductionCost);
        if (command == "servir") {
            if (init_first) {
                const int rc =
                    central::initialise_if_empty(service, "default", "Clínica Principal",
                                                 "admin@ostrevia.local", std::cout, std::cerr);
                if (rc != 0)
                    return rc;
            }
            return serve(service);
        }
        const int rc = central::run_command(service, command, args, std::cin,
                                            ::isatty(STDIN_FILENO) == 1, std::cout, std::cerr);
        if (rc == 2)
            std::cerr << kUsage;
        return rc;
    } catch (const std::exception &e) {
        return start_failure(e, "el servidor central");
    }
}
