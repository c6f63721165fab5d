// The doctor's pages on realistic data, through the real application over HTTP: the patient
// page and the consultation list of a patient with 500 consultations (aim: under 50 ms), the
// complete-history PDF of a patient with 200 long consultations (aim: under 300 ms), and the
// dashboard with 10,000 patients (aim: under 50 ms: the page draws the first 100 rows; its script
// fetches the whole list from /api/pacientes/lista, measured apart and bounded by the store's
// latest-row listing). Figures only; nothing is asserted.

#include <benchmark/benchmark.h>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/app_factory.hpp"
#include "bench_config.hpp"
#include "clinical/database.hpp"
#include "records/pdf_generator.hpp"
#include "support/http_support.hpp"
#include "support/test_env.hpp"

namespace ostrevia {
namespace {

using json = nlohmann::ordered_json;
const std::string kMedico = "bench@x.test";

struct Fixture {
    testing::TempDir dir;
    testing::TempDir tmp;
    std::shared_ptr<const Config> config;
    std::unique_ptr<testing::ServerThread> server;
    std::unique_ptr<testing::HttpClient> client;

    Fixture() {
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        config = testing::install_test_config(dir.path(), {{"SECRET_KEY", "bench"}});
        server = std::make_unique<testing::ServerThread>(create_app(*config));
        client = std::make_unique<testing::HttpClient>(server->port());
        client->set_cookie(
            "session", testing::make_session_cookie(server->app(),
                                                    testing::signed_in_session(kMedico, "medico")));
        std::string largo;
        for (int i = 0; i < 12; ++i)
            largo += "Evolución favorable, sin signos de alarma; se ajusta la medicación y se "
                     "indica control.\n";
        // One patient with 500 consultations; 10,000 patients with one card each.
        bench::clinic_db("default").get_connection([&](Database::Connection &c) {
            c.begin_immediate();
            for (int i = 0; i < 500; ++i) {
                char fecha[32];
                std::snprintf(fecha, sizeof fecha, "2020-01-01 %02d:%02d:%02d", i / 3600 % 24,
                              i / 60 % 60, i % 60);
                c.execute("INSERT INTO historia_clinica (nombre, usuario, motivo, diagnostico, "
                          "evolucion, plan_tratamiento, "
                          "es_solo_paciente, fecha_registro) VALUES (?, ?, ?, ?, ?, ?, 0, ?)",
                          {std::string("Paciente Quinientas"), kMedico,
                           std::string("Control ") + std::to_string(i),
                           std::string("Hipertensión arterial"), largo, largo, std::string(fecha)});
            }
            for (int i = 0; i < 10000; ++i) {
                c.execute("INSERT INTO historia_clinica (nombre, usuario, nro_id, contacto, "
                          "es_solo_paciente, fecha_registro) "
                          "VALUES (?, ?, ?, ?, 1, '2021-05-05 10:00:00')",
                          {"Paciente " + std::to_string(100000 + i), kMedico,
                           std::to_string(20000000 + i), std::string("011 5555")});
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

void BM_PacienteCon500Consultas(benchmark::State &s) {
    get_page(s, "/paciente/Paciente%20Quinientas");
}
// One consultation of that patient: its page, as the doctor opens it from the list.
void BM_ConsultaDe500(benchmark::State &s) {
    get_page(s, "/consulta/1");
}
void BM_ComparacionCon500Consultas(benchmark::State &s) {
    get_page(s, "/comparar/1");
}
void BM_DashboardCon10000Pacientes(benchmark::State &s) {
    get_page(s, "/dashboard");
}
void BM_BusquedaEn10000Pacientes(benchmark::State &s) {
    get_page(s, "/api/pacientes/buscar?q=Paciente%201050");
}
// The whole list with every field, as the search API gives it without a text.
void BM_ListaJson10000Pacientes(benchmark::State &s) {
    get_page(s, "/api/pacientes/buscar");
}
// The whole list as the dashboard's script reads it: compact rows of the five fields.
void BM_ListaCompacta10000Pacientes(benchmark::State &s) {
    get_page(s, "/api/pacientes/lista");
}
void BM_PacientesCon10000(benchmark::State &s) {
    get_page(s, "/pacientes");
}

void BM_HistoriaCompletaPdf200Consultas(benchmark::State &state) {
    fixture();
    // 200 long consultations of the patient, as the download route reads them.
    json consultas = bench::clinic_db("default").get_consultas_completas_paciente(
        "Paciente Quinientas", kMedico);
    consultas.erase(consultas.begin() + 200, consultas.end());
    const json paciente = consultas[0];
    for (auto _ : state) {
        benchmark::DoNotOptimize(pdf_generator::generar_pdf_historia_completa(paciente, consultas));
    }
}

// What a page that shows a record adds: one access log row, and the history of the row.
void BM_RegistrarAcceso(benchmark::State &state) {
    fixture();
    for (auto _ : state)
        bench::clinic_db("default").registrar_acceso(kMedico, "consulta", "Paciente Quinientas",
                                                     kMedico, 1);
}
void BM_HistorialYAccesosDelPaciente(benchmark::State &state) {
    fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            bench::clinic_db("default").get_historial_paciente("Paciente Quinientas", kMedico));
        benchmark::DoNotOptimize(
            bench::clinic_db("default").accesos_paciente("Paciente Quinientas", kMedico));
    }
}
void BM_VersionesDeUnaConsulta(benchmark::State &state) {
    fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(bench::clinic_db("default").get_versiones(1));
}

// The whole download route for all 500 consultations, file sending included.
void BM_DescargaHistoriaCompleta500(benchmark::State &s) {
    get_page(s, "/pacientes/Paciente%20Quinientas/descargar_historia");
}

BENCHMARK(BM_PacienteCon500Consultas)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ConsultaDe500)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ComparacionCon500Consultas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DashboardCon10000Pacientes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BusquedaEn10000Pacientes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListaJson10000Pacientes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListaCompacta10000Pacientes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacientesCon10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegistrarAcceso)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VersionesDeUnaConsulta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistorialYAccesosDelPaciente)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoriaCompletaPdf200Consultas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DescargaHistoriaCompleta500)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ostrevia

BENCHMARK_MAIN();
