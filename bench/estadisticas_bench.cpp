// The statistics JSON of twelve months on the ten-year data set of bench/diez_anios.hpp
// (1,000,000 `historia_clinica` rows, 500,000 appointments, five doctors): the whole clinic and
// one doctor, each the store's counts in one unit of work plus their assembly and the JSON text,
// as the route answers it. On SQLite always; on PostgreSQL when OSTREVIA_BENCH_PG_DSN is set (a
// schema of its own, dropped at the end). Writing the data set takes a few minutes per engine.
// With OSTREVIA_BENCH_CARPETA the SQLite data folder is that folder and the PostgreSQL schema is
// "bench_estadisticas", both kept (to read the statements' plans afterwards, and written only
// when empty); otherwise a temporary folder and schema, removed at the end. The SQLite data set
// is copied from OSTREVIA_BENCH_DIEZ_ANIOS_SQLITE when that file exists (see diez_anios.hpp).
//
// Target: under 100 ms for twelve months on each engine.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "bench_config.hpp"
#include "clinical/database.hpp"
#include "core/config.hpp"
#include "db/db_backend.hpp"
#include "desk/estadisticas.hpp"
#include "diez_anios.hpp"
#include "util/random.hpp"

namespace {

using namespace ostrevia;
namespace diez_anios = bench::diez_anios;

using bench::make_config;

// Keeps a result from being optimised away.
template <typename T> void benchmark_no_optimizar(const T &j) {
    [[maybe_unused]] static volatile std::size_t sumidero;
    sumidero = j.size();
}

// Milliseconds of each of `veces` calls after one to warm the caches: the fastest and the median.
std::pair<double, double> medir(const std::function<void()> &llamada, int veces = 15) {
    llamada();
    std::vector<double> ms;
    for (int i = 0; i < veces; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        llamada();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms.front(), ms[ms.size() / 2]};
}

} // namespace

int main() {
    const char *carpeta = std::getenv("OSTREVIA_BENCH_CARPETA");
    const bool conservar = carpeta && *carpeta;
    const auto dir = conservar ? std::filesystem::path(carpeta)
                               : std::filesystem::temp_directory_path() /
                                     ("ostrevia-bench-est-" + util::to_hex(util::random_bytes(6)));
    struct Destino {
        std::string nombre;
        std::string dsn;
        std::shared_ptr<const Config> config;
    };
    std::vector<Destino> destinos{{"SQLite", "", make_config(dir / "sqlite", {})}};
    std::string pg_admin, pg_schema;
    if (const char *pg = std::getenv("OSTREVIA_BENCH_PG_DSN"); pg && *pg) {
        pg_admin = pg;
        pg_schema = conservar ? std::string("bench_estadisticas")
                              : "bench_est_" + util::to_hex(util::random_bytes(6));
        auto driver = db_backend::open_postgres(pg_admin);
        driver->run("CREATE SCHEMA IF NOT EXISTS " + pg_schema, {});
        driver->commit();
        const std::string dsn = bench::dsn_con_esquema(pg_admin, pg_schema);
        destinos.push_back(
            {"PostgreSQL", dsn,
             make_config(dir / "pg", {{"DATABASE_BACKEND", "postgresql"}, {"POSTGRES_DSN", dsn}})});
    } else {
        std::cout << "OSTREVIA_BENCH_PG_DSN no definido: solo SQLite" << std::endl;
    }

    // The data set's "today" is 14/12/2026: the twelve months before it, and its five doctors.
    const auto periodo =
        std::get<estadisticas::Periodo>(estadisticas::leer_periodo("2025-12-15", "2026-12-14", ""));
    std::vector<std::string> medicos;
    for (int i = 0; i < 5; ++i)
        medicos.push_back(diez_anios::Generador::medico(i));
    std::vector<std::string> lineas;
    for (const auto &d : destinos) {
        install_config(d.config);
        bench::installation_db().init_db();
        const bool vacia = bench::installation_db().get_connection([](Database::Connection &c) {
            return c.execute("SELECT COUNT(*) FROM turnos").fetchone().value()[0].as_int() == 0;
        });
        if (vacia) {
            std::cout << "Escribiendo los diez años en " << d.nombre << "..." << std::endl;
            const auto t0 = std::chrono::steady_clock::now();
            diez_anios::Generador g;
            if (d.dsn.empty()) {
                diez_anios::preparar_sqlite(bench::installation_db(), d.config->DATABASE_PATH, g);
            } else {
                diez_anios::cargar_copy(d.dsn, g);
                Database::olvidar_esquemas(); // the table of current rows built again
                bench::installation_db().get_connection([](Database::Connection &) {});
            }
            std::cout
                << "  escritos en "
                << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()
                << " s" << std::endl;
        }
        if (!d.dsn.empty())
            bench::installation_db().get_connection(
                [](Database::Connection &c) { c.execute("ANALYZE"); });
        std::size_t largo = 0;
        for (const auto &[alcance, nombre] :
             std::vector<std::pair<estadisticas::Alcance, std::string>>{
                 {{std::nullopt, medicos}, "clínica"},
                 {{diez_anios::Generador::medico(2), {}}, "un médico"}}) {
            const auto [minimo, mediana] = medir([&] {
                const std::string texto =
                    estadisticas::calcular(bench::installation_db(), periodo, alcance).dump();
                largo = texto.size();
            });
            // The store's counts alone (the rest is their assembly and the JSON text).
            const auto almacen =
                medir([&] {
                    benchmark_no_optimizar(bench::installation_db().estadisticas(
                        {periodo.desde, periodo.hasta, periodo.anterior_desde, alcance.medico}));
                }).second;
            char linea[200];
            std::snprintf(linea, sizeof linea,
                          "  %-10s 12 meses, %-9s  mediana %8.2f ms  mínimo %8.2f ms  (%zu bytes; "
                          "almacén %.2f ms)",
                          d.nombre.c_str(), nombre.c_str(), mediana, minimo, largo, almacen);
            lineas.push_back(linea);
            std::cout << linea << std::endl;
        }
    }
    std::cout << "\nJSON de estadísticas de 12 meses sobre diez años (objetivo < 100 ms):\n";
    for (const auto &l : lineas)
        std::cout << l << "\n";

    if (!pg_schema.empty() && !conservar) {
        try {
            auto driver = db_backend::open_postgres(pg_admin);
            driver->run("DROP SCHEMA " + pg_schema + " CASCADE", {});
            driver->commit();
        } catch (const std::exception &e) {
            std::cout << "No se pudo borrar el esquema " << pg_schema << ": " << e.what()
                      << std::endl;
        }
    }
    if (!conservar)
        std::filesystem::remove_all(dir);
    return 0;
}
