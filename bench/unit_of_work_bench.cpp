// Cost of one unit of work (open, pragmas, one indexed select, commit, close) against the same
// select on a connection that is already open, on SQLite and, when OSTREVIA_BENCH_PG_DSN is set,
// on PostgreSQL. Prints both figures and their ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "core/config.hpp"
#include "db/db_backend.hpp"

namespace {

using namespace ostrevia;
using namespace ostrevia::db_backend;

// Set in main before the benchmarks run, because a benchmark function receives only its state.
std::string g_sqlite_path;
std::string g_pg_dsn;

const char *kSelect = "SELECT id, nombre FROM bench_personas WHERE nombre = ?";

// Callers give either a SQLite path or a PostgreSQL DSN and leave the other empty. Dropping the
// table first lets the benchmark run again on a database that outlives it.
void prepare(const std::optional<std::string> &path, const std::optional<std::string> &dsn) {
    with_connection(path, dsn, [](CompatConnection &c) {
        c.execute("DROP TABLE IF EXISTS bench_personas");
        c.execute("CREATE TABLE bench_personas (id INTEGER PRIMARY KEY, nombre TEXT)");
        c.execute("CREATE INDEX idx_bench_nombre ON bench_personas (nombre)");
        std::vector<Params> rows;
        // The names run from "persona 0" to "persona 1999", the same range the timed selects go
        // through, so each select finds a row.
        for (int i = 0; i < 2000; ++i)
            rows.push_back({i, "persona " + std::to_string(i)});
        c.cursor().executemany("INSERT INTO bench_personas (id, nombre) VALUES (?, ?)", rows);
    });
}

// The connection is opened inside the timed loop, so its whole cost falls on each iteration.
void run_unit(benchmark::State &state, const std::optional<std::string> &path,
              const std::optional<std::string> &dsn) {
    int i = 0;
    for (auto _ : state) {
        with_connection(path, dsn, [&](CompatConnection &c) {
            // The name changes each time and wraps around: iteration 2000 asks for "persona 0"
            // again.
            auto row = c.execute(kSelect, {"persona " + std::to_string(i++ % 2000)}).fetchone();
            // Keeps the compiler from dropping a result that nothing else uses.
            benchmark::DoNotOptimize(row);
        });
    }
}

// Takes over a driver that is already open, so the loop times the select alone. The single commit
// comes after the loop and isn't timed.
void run_open(benchmark::State &state, std::unique_ptr<Driver> driver) {
    CompatConnection c(std::move(driver));
    int i = 0;
    for (auto _ : state) {
        auto row = c.execute(kSelect, {"persona " + std::to_string(i++ % 2000)}).fetchone();
        benchmark::DoNotOptimize(row);
    }
    c.commit();
}

void BM_SqliteUnitOfWork(benchmark::State &s) {
    run_unit(s, g_sqlite_path, std::nullopt);
}
void BM_SqliteOpenConnection(benchmark::State &s) {
    run_open(s, open_sqlite(g_sqlite_path));
}
void BM_PostgresUnitOfWork(benchmark::State &s) {
    run_unit(s, std::nullopt, g_pg_dsn);
}
void BM_PostgresOpenConnection(benchmark::State &s) {
    run_open(s, open_postgres(g_pg_dsn));
}

// Prints the usual console table and also remembers each time by benchmark name. The ratios wait
// for Finalize because they need both benchmarks of a pair.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        // A repeated name overwrites the earlier time. Times come in the run's own unit,
        // nanoseconds unless a benchmark sets another, which the printed "ns" relies on.
        for (const auto &r : runs)
            times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char *backend : {"Sqlite", "Postgres"}) {
            // These names must match the ones registered in main, such as BM_SqliteUnitOfWork.
            const auto unit = times_.find(std::string("BM_") + backend + "UnitOfWork");
            const auto open = times_.find(std::string("BM_") + backend + "OpenConnection");
            // Skips a backend that wasn't registered or was filtered out on the command line, and
            // avoids dividing by zero.
            if (unit == times_.end() || open == times_.end() || open->second <= 0)
                continue;
            // With 50000 ns per unit and 5000 ns on the open connection, the ratio printed is 10x.
            std::cout << backend << ": unidad de trabajo " << unit->second
                      << " ns, conexión abierta " << open->second << " ns, razón "
                      << unit->second / open->second << "x" << std::endl;
        }
    }

  private:
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char **argv) {
    const auto dir = std::filesystem::temp_directory_path() / "ostrevia-bench-uow";
    std::filesystem::create_directories(dir);
    ConfigSources src;
    src.program_dir = dir.string();
    src.env = Environment::from_map({{"SECRET_KEY", "bench"}});
    install_config(std::make_shared<const Config>(Config::load(std::move(src))));
    g_sqlite_path = (dir / "bench.db").string();
    prepare(g_sqlite_path, std::nullopt);
    // Registered at run time because the PostgreSQL pair depends on an environment variable.
    benchmark::RegisterBenchmark("BM_SqliteUnitOfWork", BM_SqliteUnitOfWork);
    benchmark::RegisterBenchmark("BM_SqliteOpenConnection", BM_SqliteOpenConnection);
    // An empty variable counts as unset.
    if (const char *pg = std::getenv("OSTREVIA_BENCH_PG_DSN"); pg && *pg) {
        g_pg_dsn = pg;
        prepare(std::nullopt, g_pg_dsn);
        benchmark::RegisterBenchmark("BM_PostgresUnitOfWork", BM_PostgresUnitOfWork);
        benchmark::RegisterBenchmark("BM_PostgresOpenConnection", BM_PostgresOpenConnection);
    } else {
        std::cout << "OSTREVIA_BENCH_PG_DSN no definido: solo SQLite" << std::endl;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Removes the SQLite file with its folder; the PostgreSQL table stays until the next run drops
    // it.
    std::filesystem::remove_all(dir);
    return 0;
}
