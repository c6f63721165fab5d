// The pages at ten years of records: the real application over HTTP, against the real central
// account server on loopback, on the ten-year data set of bench/diez_anios.hpp (SQLite; a few
// minutes to write, or copied from OSTREVIA_BENCH_DIEZ_ANIOS_SQLITE when that file exists, which
// the first run writes). Server time of each page for a doctor with 10,000 patients
// (the data set's first doctor), the administrator and a secretary, with the process's CPU time.
// Aims: the dashboards, the patient list, the patient page of a patient with 200 consultations and
// the desk page under 20 ms; the JSON lists under 50 ms; the search under 10 ms. Figures only;
// nothing is asserted.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "central_en_proceso.hpp"
#include "clinical/database.hpp"
#include "db/request_scope.hpp"
#include "diez_anios.hpp"
#include "web/http.hpp"

namespace ostrevia {
namespace {

namespace fs = std::filesystem;
namespace diez_anios = bench::diez_anios;

const std::string kClinica = "c1";

struct Fixture {
    bench::CentralEnProceso servidores{
        kClinica, "Clínica Diez Años", [](central::CentralService &central) {
            const auto cuenta = [&](const std::string &usuario, const char *rol,
                                    const std::string &nombre) {
                central.crear_cuenta(usuario, bench::kClaveBench, rol, kClinica, nombre,
                                     std::nullopt, std::nullopt);
            };
            cuenta("admin@diez.test", "admin", "Administración");
            for (int i = 0; i < 5; ++i)
                cuenta(diez_anios::Generador::medico(i), "medico", "Dr. " + std::to_string(i));
            cuenta("secretaria@diez.test", "secretaria", "Secretaría");
        }};
    std::string paciente;
    std::string busqueda_rara;
    std::unique_ptr<testing::HttpClient> admin;
    std::unique_ptr<testing::HttpClient> medico;
    std::unique_ptr<testing::HttpClient> secretaria;

    Fixture() {
        cargar_datos();
        admin = servidores.iniciar_sesion("admin@diez.test");
        medico = servidores.iniciar_sesion(diez_anios::Generador::medico(0));
        secretaria = servidores.iniciar_sesion("secretaria@diez.test");
    }

    void cargar_datos() {
        const request_scope::FixedState state{kClinica, std::nullopt};
        const request_scope::Bind bind(state);
        diez_anios::Generador g;
        paciente = g.paciente_mas_consultas();
        busqueda_rara = g.busqueda_rara();
        const auto t0 = std::chrono::steady_clock::now();
        diez_anios::preparar_sqlite(db(), db().clinic_file(kClinica), g);
        std::cout << "Datos de diez años listos en "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()
                  << " s; paciente medido: " << paciente << std::endl;
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void get_page(benchmark::State &state, testing::HttpClient &client, const std::string &path) {
    for (auto _ : state) {
        const auto r = client.get(path);
        if (r.status != 200)
            state.SkipWithError(("estado " + std::to_string(r.status) + " en " + path).c_str());
        benchmark::DoNotOptimize(r.body.size());
        state.counters["KB"] = static_cast<double>(r.body.size()) / 1024.0;
    }
}

void BM_MedicoDashboard(benchmark::State &s) {
    get_page(s, *fixture().medico, "/dashboard");
}
void BM_MedicoPacientes(benchmark::State &s) {
    get_page(s, *fixture().medico, "/pacientes");
}
void BM_MedicoListaCompacta(benchmark::State &s) {
    get_page(s, *fixture().medico, "/api/pacientes/lista");
}
void BM_MedicoListaJson(benchmark::State &s) {
    get_page(s, *fixture().medico, "/api/pacientes/buscar");
}
void BM_MedicoBusquedaComun(benchmark::State &s) {
    get_page(s, *fixture().medico, "/api/pacientes/buscar?q=Sosa");
}
void BM_MedicoBusquedaRara(benchmark::State &s) {
    get_page(s, *fixture().medico,
             "/api/pacientes/buscar?q=" + web::percent_encode(fixture().busqueda_rara));
}
void BM_PacienteCon200Consultas(benchmark::State &s) {
    get_page(s, *fixture().medico, "/paciente/" + web::percent_encode(fixture().paciente));
}
void BM_AdminDashboard(benchmark::State &s) {
    get_page(s, *fixture().admin, "/admin/");
}
void BM_AdminListaPacientes(benchmark::State &s) {
    get_page(s, *fixture().admin, "/admin/api/pacientes");
}
void BM_Turnero(benchmark::State &s) {
    get_page(s, *fixture().secretaria, "/turnero");
}

BENCHMARK(BM_MedicoDashboard)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_MedicoPacientes)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_MedicoListaCompacta)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_MedicoListaJson)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_MedicoBusquedaComun)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_MedicoBusquedaRara)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_PacienteCon200Consultas)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_AdminDashboard)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_AdminListaPacientes)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Turnero)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

} // namespace
} // namespace ostrevia

BENCHMARK_MAIN();
