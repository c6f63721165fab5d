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
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_config.hpp"
#include "central_en_proceso.hpp"
#include "clinical/database.hpp"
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
        diez_anios::Generador g;
        paciente = g.paciente_mas_consultas();
        busqueda_rara = g.busqueda_rara();
        const auto t0 = std::chrono::steady_clock::now();
        const Database clinica = bench::clinic_db(kClinica);
        diez_anios::preparar_sqlite(clinica, clinica.registros().sqlite_path, g);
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

// Each page measured: its benchmark's name, who asks for it and its address (the patient and
// the rare search come from the data set, known once the fixture is built).
struct Pagina {
    const char *nombre;
    std::unique_ptr<testing::HttpClient> Fixture::*cliente;
    std::function<std::string()> ruta;
};

std::vector<Pagina> paginas() {
    const auto fija = [](std::string ruta) { return [ruta] { return ruta; }; };
    return {
        {"BM_MedicoDashboard", &Fixture::medico, fija("/dashboard")},
        {"BM_MedicoPacientes", &Fixture::medico, fija("/pacientes")},
        {"BM_MedicoListaCompacta", &Fixture::medico, fija("/api/pacientes/lista")},
        {"BM_MedicoListaJson", &Fixture::medico, fija("/api/pacientes/buscar")},
        {"BM_MedicoBusquedaComun", &Fixture::medico, fija("/api/pacientes/buscar?q=Sosa")},
        {"BM_MedicoBusquedaRara", &Fixture::medico,
         [] { return "/api/pacientes/buscar?q=" + web::percent_encode(fixture().busqueda_rara); }},
        {"BM_PacienteCon200Consultas", &Fixture::medico,
         [] { return "/paciente/" + web::percent_encode(fixture().paciente); }},
        {"BM_AdminDashboard", &Fixture::admin, fija("/admin/")},
        {"BM_AdminListaPacientes", &Fixture::admin, fija("/admin/api/pacientes")},
        {"BM_Turnero", &Fixture::secretaria, fija("/turnero")},
    };
}

} // namespace
} // namespace ostrevia

int main(int argc, char **argv) {
    using namespace ostrevia;
    benchmark::Initialize(&argc, argv);
    for (const Pagina &p : paginas()) {
        benchmark::RegisterBenchmark(
            p.nombre, [p](benchmark::State &s) { get_page(s, *(fixture().*p.cliente), p.ruta()); })
            ->Unit(benchmark::kMillisecond)
            ->MeasureProcessCPUTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
