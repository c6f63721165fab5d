// The clinical store on a realistic clinic database: 200,000 `historia_clinica` rows for 20
// doctors (10,000 patients for the doctor measured) and 50,000 appointments. Each figure is a
// whole store call (connection, table checks, query, commit). On SQLite always; on PostgreSQL
// when OSTREVIA_BENCH_PG_DSN is set, in a schema of its own that is dropped at the end. For
// PostgreSQL the figure without the connection's cost is also printed: the call minus an empty
// store call on the same database (OSTREVIA_BENCH_PG_CONSERVAR=1 keeps the schema, to look at its
// query plans). With OSTREVIA_BENCH_DIEZ_ANIOS=1 the database is instead the
// ten-year data set of bench/diez_anios.hpp (1,000,000 rows, 500,000 appointments; a few
// minutes to write; OSTREVIA_BENCH_DIEZ_ANIOS_SQLITE=FILE keeps the SQLite one between runs).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>

#include "bench_config.hpp"
#include "clinical/database.hpp"
#include "core/config.hpp"
#include "diez_anios.hpp"
#include "util/random.hpp"

namespace {

using namespace ostrevia;
using namespace ostrevia::db_backend;

// Measures the same list of store calls on each configured database. main() creates one Target per
// backend, loads its data and registers every entry of calls() against it; the benchmarks run only
// after all targets are loaded. The lambdas read the doctor, patient and search text from globals
// at call time, so whatever the last load left there applies to every target. FigureReporter then
// matches results to targets and calls by benchmark name, which makes those names a contract
// between registration and the final table.
constexpr int kDoctors = 20;
// Total for all doctors. The measured one takes 6,000 x 3 + 4,000 x 2 = 26,000 rows, and the other
// 19 share the remaining 174,000, about 9,158 each.
constexpr int kRows = 200000;
constexpr int kPatientsMeasured = 10000;
constexpr int kAppointments = 50000;
// The measured doctor (the ten-year data set's first doctor when that is the database).
std::string g_doctor = "medico00";
// Must be a date that day_of() produces, or the appointment queries would find nothing after
// fill(). It is day_of(69), which holds the 150 appointments numbered 10,350 to 10,499.
const std::string kDay = "2025-03-14";

// 30 surnames and 14 given names make only 420 pairs, so patient_name() adds a number to tell
// patients apart.
const char *const kSurnames[] = {
    "García",  "Fernández", "González", "Rodríguez", "López",  "Martínez", "Pérez",   "Gómez",
    "Sánchez", "Romero",    "Díaz",     "Álvarez",   "Torres", "Ruiz",     "Ramírez", "Flores",
    "Acosta",  "Benítez",   "Medina",   "Herrera",   "Suárez", "Aguirre",  "Giménez", "Molina",
    "Silva",   "Castro",    "Rojas",    "Ortiz",     "Núñez",  "Luna"};
const char *const kGiven[] = {"Ana",   "Juan",  "María", "Carlos",  "Lucía",  "Jorge", "Sofía",
                              "Pablo", "Laura", "Diego", "Valeria", "Martín", "Paula", "Hugo"};

std::string patient_name(std::mt19937 &rng, int n) {
    const auto &s = kSurnames[rng() % std::size(kSurnames)];
    const auto &g = kGiven[rng() % std::size(kGiven)];
    return std::string(s) + " " + g + " " + std::to_string(n);
}

std::string fecha_registro(std::mt19937 &rng) {
    char buf[32];
    // The year runs from 18 + 0 to 18 + 7, that is 2018 to 2025. Days stop at 28 so that the date
    // is valid in every month, February included.
    std::snprintf(buf, sizeof buf, "20%02u-%02u-%02u %02u:%02u:%02u", unsigned(18 + rng() % 8),
                  unsigned(1 + rng() % 12), unsigned(1 + rng() % 28), unsigned(rng() % 24),
                  unsigned(rng() % 60), unsigned(rng() % 60));
    return buf;
}

// Treats the year as twelve months of 28 days, so each result is a real date. For d = 69, 69 / 28
// = 2 gives March and 69 % 28 = 13 gives day 14: "2025-03-14". The cycle repeats after 336 days;
// fill() reaches only d = 333, which is "2025-12-26".
std::string day_of(int d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "2025-%02d-%02d", 1 + (d / 28) % 12, 1 + d % 28);
    return buf;
}

using bench::diez_anios::insertar_lotes;
namespace diez_anios = bench::diez_anios;

// The patient whose card and page are read, and a search that finds few.
std::string g_paciente = "Luna Hugo 4321";
// About 1,111 of the 10,000 patient numbers begin with 9 and one name pair in 420 is this one, so
// fill() is expected to write two or three names starting with this text for the measured doctor.
std::string g_busqueda_rara = "Núñez Hugo 9";

// Builds both tables' rows in memory first and then writes them through a single store connection.
void fill(const Database &db) {
    // A fixed seed, so that runs can be compared on the same patient names.
    std::mt19937 rng(20250314);
    std::vector<Params> historia;
    historia.reserve(kRows);
    // The measured doctor: 10,000 patients, most with a card and a few consultations.
    int n = 0;
    for (int p = 0; p < kPatientsMeasured; ++p) {
        const std::string name = patient_name(rng, p);
        const int rows = p < 6000 ? 3 : 2;
        for (int r = 0; r < rows; ++r) {
            // The first row of a patient is the card (es_solo_paciente = 1) and the rest are
            // consultations. The identity fields depend only on p, so they agree across the
            // patient's rows. Every twentieth patient has its last row marked "exportado": for p =
            // 0 the states are activo, activo, exportado.
            historia.push_back({name, g_doctor, std::to_string(20000000 + p),
                                "11" + std::to_string(40000000 + p),
                                "p" + std::to_string(p) + "@correo.example", r == 0 ? 1 : 0,
                                r == rows - 1 && p % 20 == 0 ? "exportado" : "activo",
                                fecha_registro(rng), "motivo " + std::to_string(n++)});
        }
    }
    // The other doctors share the rest.
    for (int i = 0; historia.size() < static_cast<std::size_t>(kRows); ++i) {
        // Starts at 1 to leave medico00 with exactly the rows written above: i = 0 gives medico01,
        // i = 18 gives medico19 and i = 19 returns to medico01.
        const int doctor = 1 + i % (kDoctors - 1);
        const int p = (i / (kDoctors - 1)) / 3;
        char who[16];
        std::snprintf(who, sizeof who, "medico%02d", doctor);
        historia.push_back({patient_name(rng, p), std::string(who), std::to_string(30000000 + i),
                            "11" + std::to_string(50000000 + i),
                            "o" + std::to_string(i) + "@correo.example", 0, "activo",
                            fecha_registro(rng), "motivo"});
    }
    std::vector<Params> turnos;
    turnos.reserve(kAppointments);
    for (int i = 0; i < kAppointments; ++i) {
        char who[16], hora[8];
        std::snprintf(who, sizeof who, "medico%02d", i % kDoctors);
        // The hour moves on after each round of 20 doctors, from 08 to 17, and the minutes after
        // each 200 rows, through 00, 15, 30 and 45. For i = 10,443 that is 8 + 522 % 10 = 10 and
        // 52 % 4 = 0, so medico03 gets 10:00.
        std::snprintf(hora, sizeof hora, "%02d:%02d", 8 + (i / kDoctors) % 10,
                      ((i / 200) % 4) * 15);
        turnos.push_back({"Paciente " + std::to_string(i), day_of(i / 150), std::string(hora),
                          i % 7 == 0 ? "cancelado" : "pendiente", std::string(who), "bench"});
    }
    db.get_connection([&](Database::Connection &c) {
        // Values are matched to columns by position, so each column list must keep the order in
        // which the rows were filled above.
        insertar_lotes(c, "historia_clinica",
                       {"nombre", "usuario", "nro_id", "contacto", "email", "es_solo_paciente",
                        "estado", "fecha_registro", "motivo"},
                       historia);
        insertar_lotes(c, "turnos",
                       {"paciente_nombre", "fecha", "hora", "estado", "medico", "created_by"},
                       turnos);
    });
}

// One database under test. The label is the first part of its benchmark names, an empty dsn means
// SQLite, and db stays null until main() prepares the target.
struct Target {
    std::string label; // "Sqlite" or "Postgres"
    std::string dsn;   // PostgreSQL: the connection string of the benchmark's schema
    std::shared_ptr<const Config> config;
    std::unique_ptr<Database> db;
};

// Held by pointer so that a Target keeps its address when the vector grows; the registered
// benchmarks store that address.
std::vector<std::unique_ptr<Target>> g_targets;
std::string g_pg_admin;
// Stays empty when PostgreSQL is not measured, which is how main() knows at the end that there is
// no schema to drop.
std::string g_pg_schema;

using bench::make_config;

using Call = std::function<void(const Database &)>;

// The empty call must stay first, because main() takes front() as the cost of a connection. The
// list is static, so pointers to its entries remain valid until the benchmarks run.
const std::vector<std::pair<std::string, Call>> &calls() {
    static const std::vector<std::pair<std::string, Call>> list = {
        {"vacia", [](const Database &db) { db.get_connection([](Database::Connection &) {}); }},
        {"get_all_pacientes",
         [](const Database &db) { benchmark::DoNotOptimize(db.get_all_pacientes(g_doctor)); }},
        // What the long-list pages read: their first rows, and the whole list's five fields.
        {"get_all_pacientes/101",
         [](const Database &db) {
             benchmark::DoNotOptimize(db.get_all_pacientes(g_doctor, false, "activo", 101));
         }},
        {"listar_pacientes_breve",
         [](const Database &db) {
             benchmark::DoNotOptimize(db.listar_pacientes_breve(g_doctor, false));
         }},
        {"search_pacientes/comun",
         [](const Database &db) {
             // One surname in 30 starts with this text, so about 333 of the 10,000 patients
             // written by fill() match.
             benchmark::DoNotOptimize(db.search_pacientes("Gar", g_doctor));
         }},
        {"search_pacientes/rara",
         [](const Database &db) {
             benchmark::DoNotOptimize(db.search_pacientes(g_busqueda_rara, g_doctor));
         }},
        {"get_paciente_info",
         [](const Database &db) {
             benchmark::DoNotOptimize(db.get_paciente_info(g_paciente, g_doctor));
         }},
        {"get_pagina_paciente",
         [](const Database &db) {
             benchmark::DoNotOptimize(db.get_pagina_paciente(g_paciente, g_doctor, 20));
         }},
        {"get_turnos/1dia",
         [](const Database &db) { benchmark::DoNotOptimize(db.get_turnos(kDay, kDay)); }},
        {"get_turnos/30dias",
         [](const Database &db) { benchmark::DoNotOptimize(db.get_turnos(kDay, "2025-04-13")); }},
        {"verificar_disponibilidad",
         [](const Database &db) {
             // On this day fill() gives medico03 seven appointments, one of them at 10:00 and none
             // at 10:15, so the slot asked about has no row of its own.
             benchmark::DoNotOptimize(db.verificar_disponibilidad(kDay, "10:15", "medico03"));
         }},
    };
    return list;
}

// Keeps the usual console output and also stores each figure by name, so that Finalize() can print
// one table in the order of g_targets and calls(), with the two PostgreSQL figures side by side.
class FigureReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            // Skips aggregates such as the mean. When repetitions are requested, each one
            // overwrites the last, so the table shows the final repetition.
            if (r.run_type != Run::RT_Iteration)
                continue;
            std::string name = r.benchmark_name();
            // The library appends this suffix to benchmarks that use manual time. Removing it
            // turns "Postgres/get_turnos/1dia/sin_conexion/manual_time" into the name that
            // Finalize() looks up. The length is compared first because the unsigned subtraction
            // would wrap on a shorter name.
            const std::string manual = "/manual_time";
            if (name.size() > manual.size() &&
                name.compare(name.size() - manual.size(), manual.size(), manual) == 0) {
                name.resize(name.size() - manual.size());
            }
            // Already in milliseconds per iteration, since every benchmark here is registered with
            // that unit.
            ms_[name] = r.GetAdjustedRealTime();
            cpu_[name] = r.GetAdjustedCPUTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::cout << "\nLlamada completa al almacén, en ms: tiempo real y CPU de este proceso (en "
                     "una máquina cargada, la CPU de SQLite es la cifra estable). PostgreSQL: "
                     "también sin el coste de la conexión (menos una llamada vacía)\n";
        for (const auto &t : g_targets) {
            for (const auto &[name, call] : calls()) {
                // A call left out by a command-line filter has no figure, and its line is omitted.
                const auto it = ms_.find(t->label + "/" + name);
                if (it == ms_.end())
                    continue;
                std::printf("  %-9s %-26s %9.3f  (CPU %8.3f)", t->label.c_str(), name.c_str(),
                            it->second, cpu_[it->first]);
                // Found only for PostgreSQL, and not for the empty call, as main() registers no
                // such variant elsewhere.
                const auto bare = ms_.find(t->label + "/" + name + "/sin_conexion");
                if (bare != ms_.end())
                    std::printf("   sin conexión %9.3f", bare->second);
                std::printf("\n");
            }
        }
        const char *diez = std::getenv("OSTREVIA_BENCH_DIEZ_ANIOS");
        std::cout << (diez && *diez == '1'
                          ? "Objetivos a diez años: lista del médico < 50 ms, búsqueda < 10 ms, "
                            "página del paciente < 20 ms"
                          : "Objetivos: lista del médico < 50 ms, búsqueda < 20 ms, turnos de un "
                            "día < 2 ms")
                  << std::endl;
    }

  private:
    std::map<std::string, double> ms_;
    std::map<std::string, double> cpu_;
};

} // namespace

int main(int argc, char **argv) {
    // The random suffix keeps runs at the same time out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("ostrevia-bench-db-" + util::to_hex(util::random_bytes(6)));
    {
        auto t = std::make_unique<Target>();
        t->label = "Sqlite";
        t->config = make_config(dir / "sqlite", {});
        g_targets.push_back(std::move(t));
    }
    // An empty value counts as not set.
    if (const char *pg = std::getenv("OSTREVIA_BENCH_PG_DSN"); pg && *pg) {
        g_pg_admin = pg;
        g_pg_schema = "bench_" + util::to_hex(util::random_bytes(6));
        auto driver = open_postgres(g_pg_admin);
        // The name is joined into the statement as it is; a letter prefix followed by hexadecimal
        // digits needs no quoting.
        driver->run("CREATE SCHEMA " + g_pg_schema, {});
        // Committed before the target is set up, because its own connections could not see an
        // uncommitted schema.
        driver->commit();
        const std::string dsn = bench::dsn_con_esquema(g_pg_admin, g_pg_schema);
        auto t = std::make_unique<Target>();
        t->label = "Postgres";
        t->dsn = dsn;
        t->config =
            make_config(dir / "pg", {{"DATABASE_BACKEND", "postgresql"}, {"POSTGRES_DSN", dsn}});
        g_targets.push_back(std::move(t));
    } else {
        std::cout << "OSTREVIA_BENCH_PG_DSN no definido: solo SQLite" << std::endl;
    }

    for (auto &t : g_targets) {
        install_config(t->config);
        t->db = std::make_unique<Database>(*t->config);
        // Comes before any loading, since the loaders insert into the store's tables.
        t->db->init_db();
        std::cout << "Preparando la base de " << t->label << "..." << std::endl;
        if (const char *diez = std::getenv("OSTREVIA_BENCH_DIEZ_ANIOS"); diez && *diez == '1') {
            const auto t0 = std::chrono::steady_clock::now();
            diez_anios::Generador g;
            if (t->dsn.empty()) {
                diez_anios::preparar_sqlite(*t->db, t->config->DATABASE_PATH, g);
            } else {
                diez_anios::cargar_copy(t->dsn, g);
                const auto t1 = std::chrono::steady_clock::now();
                // The rows were loaded through the connection string and not through this store
                // object. Forgetting the known schemas makes the empty call below repeat the table
                // checks, so the table of current patients is built here and not inside the first
                // measured call.
                Database::olvidar_esquemas();
                t->db->get_connection([](Database::Connection &) {});
                std::cout
                    << "  tabla de pacientes actuales construida en "
                    << std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count()
                    << " s" << std::endl;
            }
            // Replaces the names that suit fill() with ones from this data set, before any
            // benchmark reads them.
            g_doctor = diez_anios::Generador::medico(0);
            g_paciente = g.paciente_mas_consultas();
            g_busqueda_rara = g.busqueda_rara();
            std::cout
                << "  diez años escritos en "
                << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()
                << " s; paciente medido: " << g_paciente << std::endl;
        } else {
            fill(*t->db);
        }
        if (t->label == "Postgres") {
            // Refreshes the planner's statistics after the bulk load; otherwise its plans could
            // rest on estimates made before the rows existed.
            t->db->get_connection([](Database::Connection &c) { c.execute("ANALYZE"); });
        }
        for (const auto &[name, call] : calls()) {
            // The benchmark bodies run after this loop has ended, so they capture pointers to the
            // long-lived Target and Call and not the loop's own variables.
            Target *target = t.get();
            const Call *fn = &call;
            benchmark::RegisterBenchmark((t->label + "/" + name).c_str(),
                                         [target, fn](benchmark::State &state) {
                                             // Preparation leaves the last target's configuration
                                             // installed, so each benchmark installs its own
                                             // again, outside the timed loop.
                                             install_config(target->config);
                                             for (auto _ : state)
                                                 (*fn)(*target->db);
                                         })
                ->Unit(benchmark::kMillisecond);
            // For the empty call the subtraction would only give about zero.
            if (t->label != "Postgres" || name == "vacia")
                continue;
            benchmark::RegisterBenchmark(
                (t->label + "/" + name + "/sin_conexion").c_str(),
                [target, fn](benchmark::State &state) {
                    install_config(target->config);
                    using Clock = std::chrono::steady_clock;
                    // Pairs an empty call with a real one in each iteration, so both meet similar
                    // conditions. If the empty call takes 3 ms and the real one 10 ms, 7 ms is
                    // recorded, though the iteration lasted 13 ms.
                    for (auto _ : state) {
                        const auto t0 = Clock::now();
                        calls().front().second(*target->db); // the empty call
                        const auto t1 = Clock::now();
                        (*fn)(*target->db);
                        const auto t2 = Clock::now();
                        const std::chrono::duration<double> bare = (t2 - t1) - (t1 - t0);
                        // Jitter can make the empty call the slower one, and a negative time would
                        // be meaningless, so it becomes 0. The value is in seconds, as the library
                        // expects.
                        state.SetIterationTime(std::max(0.0, bare.count()));
                    }
                })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }

    benchmark::Initialize(&argc, argv);
    FigureReporter reporter;
    // Runs every registered body and then calls the reporter's Finalize(), so g_targets must still
    // be intact here.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    if (const char *keep = std::getenv("OSTREVIA_BENCH_PG_CONSERVAR"); keep && *keep == '1') {
        std::cout << "Esquema de PostgreSQL conservado: " << g_pg_schema << std::endl;
    } else if (!g_pg_schema.empty()) {
        // A failed drop is only reported, so the temporary folder is still removed. CASCADE is
        // needed because the schema still contains the benchmark's tables.
        try {
            auto driver = open_postgres(g_pg_admin);
            driver->run("DROP SCHEMA " + g_pg_schema + " CASCADE", {});
            driver->commit();
        } catch (const std::exception &e) {
            std::cout << "No se pudo borrar el esquema " << g_pg_schema << ": " << e.what()
                      << std::endl;
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
