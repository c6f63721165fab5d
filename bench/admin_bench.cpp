// The administration dashboard through the real application over HTTP, against the real central
// account server on loopback: 10,000 patients, 100 devices, 50 downloads and 30 accounts
// (aim: under 50 ms; the page draws the first 100 patients), and the whole patient list its
// script fetches (/admin/api/pacientes, bounded by the store's latest-row listing). Figures
// only; nothing is asserted.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "accounts/auth.hpp"
#include "bench_config.hpp"
#include "central_en_proceso.hpp"
#include "clinical/database.hpp"

namespace ostrevia {
namespace {

using json = nlohmann::ordered_json;

// Member order matters: `client` signs in through `servidores`, so the servers must be declared,
// and therefore built, first. The constructor body runs last, once the application's configuration
// is installed, which `clinic_db` reads to find the clinic's store.
struct Fixture {
    bench::CentralEnProceso servidores{
        "c1", "Clínica Uno", [](central::CentralService &central) {
            for (int i = 0; i < 30; ++i) {
                // Only account 0 is an admin, the one `client` signs in as; the password must be
                // the one `iniciar_sesion` sends.
                central.crear_cuenta("usuario" + std::to_string(i) + "@uno.test",
                                     bench::kClaveBench, i == 0 ? "admin" : "medico", "c1",
                                     "Usuario " + std::to_string(i), std::nullopt, std::nullopt);
            }
        }};
    std::unique_ptr<testing::HttpClient> client = servidores.iniciar_sesion("usuario0@uno.test");

    Fixture() {
        for (int i = 0; i < 100; ++i)
            auth_service().crear_rpi("Televisor " + std::to_string(i), "c1");
        bench::clinic_db("c1").get_connection([](Database::Connection &c) {
            // One write transaction covers both loops of inserts.
            c.begin_immediate();
            for (int i = 0; i < 10000; ++i) {
                // Owners rotate over usuario1 to usuario29, leaving out the admin: row 28 goes to
                // usuario29 and row 29 to usuario1 again. Starting at 100000 keeps each number at
                // six digits, so text order is also numeric order.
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
    // Built on the first call and shared by both benchmarks; `get_page` asks for it before its
    // loop, so the setup is not timed.
    static Fixture f;
    return f;
}

void get_page(benchmark::State &state, const std::string &path) {
    auto &f = fixture();
    for (auto _ : state) {
        const auto r = f.client->get(path);
        // A redirect or an error page is reported as an error, not as the page's time.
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
// The unit affects only how times are shown. Either benchmark can run alone under a filter, as
// whichever comes first builds the fixture.
BENCHMARK(BM_AdminDashboard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdminListaPacientes)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ostrevia

BENCHMARK_MAIN();
