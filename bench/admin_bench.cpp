// The administration dashboard through the real application over HTTP, against the real central
// account server on loopback: 10,000 patients, 100 devices, 50 downloads and 30 accounts
// (aim: under 50 ms; the page draws the first 100 patients), and the whole patient list its
// script fetches (/admin/api/pacientes, bounded by the store's latest-row listing). Figures
// only; nothing is asserted.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "accounts/auth.hpp"
#include "app/app_factory.hpp"
#include "central/central_api.hpp"
#include "central/central_config.hpp"
#include "central/central_service.hpp"
#include "clinical/database.hpp"
#include "support/http_support.hpp"
#include "support/test_env.hpp"

namespace ostrevia {
namespace {

using json = nlohmann::ordered_json;

struct Fixture {
    testing::TempDir central_dir;
    testing::TempDir dir;
    std::unique_ptr<central::CentralService> central;
    std::unique_ptr<testing::ServerThread> central_server;
    std::shared_ptr<const Config> config;
    std::unique_ptr<testing::ServerThread> server;
    std::unique_ptr<testing::HttpClient> client;

    Fixture() {
        const auto cc = central::CentralConfig::load(central_dir.path(), Environment::from_map({}));
        central = std::make_unique<central::CentralService>(cc);
        central_server =
            std::make_unique<testing::ServerThread>(central::create_central_app(*central));
        central->crear_clinica("c1", "Clínica Uno", std::nullopt);
        for (int i = 0; i < 30; ++i) {
            central->crear_cuenta("usuario" + std::to_string(i) + "@uno.test", "clave-larga-1",
                                  i == 0 ? "admin" : "medico", "c1", "Usuario " + std::to_string(i),
                                  std::nullopt, std::nullopt);
        }
        const std::string central_url =
            "http://127.0.0.1:" + std::to_string(central_server->port());
        config = testing::install_test_config(
            dir.path(), {{"SECRET_KEY", "bench"}, {"LICENSE_SERVER_URL", central_url}});
        server = std::make_unique<testing::ServerThread>(create_app(*config));
        client = std::make_unique<testing::HttpClient>(server->port());
        const auto r = client->post_form(
            "/iniciosesion", {{"username", "usuario0@uno.test"}, {"password", "clave-larga-1"}});
        if (r.status != 302)
            throw std::runtime_error("no se pudo iniciar sesión: " + std::to_string(r.status));

        for (int i = 0; i < 100; ++i)
            auth_service().crear_rpi("Televisor " + std::to_string(i), "c1");
        db().get_connection("c1", std::nullopt, [](Database::Connection &c) {
            c.begin_immediate();
            for (int i = 0; i < 10000; ++i) {
                c.execute("INSERT INTO historia_clinica (nombre, usuario, nro_id, contacto, "
                          "es_solo_paciente, fecha_registro) "
                          "VALUES (?, ?, ?, ?, 1, '2021-05-05 10:00:00')",
                          {"Paciente " + std::to_string(100000 + i),
                           "usuario" + std::to_string(1 + i % 29) + "@uno.test",
                           std::to_string(20000000 + i), std::string("011 5555")});
            }
            for (int i = 0; i < 50; ++i) {
                c.execute("INSERT INTO auditoria_descargas (username, paciente_id, tipo_documento, "
                          "fecha_descarga) "
                          "VALUES (?, ?, 'consulta', '2024-01-01 10:00:00')",
                          {std::string("usuario1@uno.test"), 1 + i});
            }
        });
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void get_page(benchmark::State &state, const std::string &path) {
    auto &f = fixture();
    for (auto _ : state) {
        const auto r = f.client->get(path);
        if (r.status != 200)
            state.SkipWithError(("estado " + std::to_string(r.status)).c_str());
        benchmark::DoNotOptimize(r.body.size());
    }
}

void BM_AdminDashboard(benchmark::State &s) {
    get_page(s, "/admin/");
}
void BM_AdminListaPacientes(benchmark::State &s) {
    get_page(s, "/admin/api/pacientes");
}
BENCHMARK(BM_AdminDashboard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdminListaPacientes)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ostrevia

BENCHMARK_MAIN();
