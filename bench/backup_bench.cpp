// A live SQLite database (1 GiB by default; OSTREVIA_BENCH_BACKUP_MB to change it) with a
// concurrent writer, backed up by the backup service, against `cp` of the same file followed by
// `sync`, in the same run. Prints both throughputs and their ratio, and the writer's commits per
// second without a backup, during the service's backup and during the copy.
//
// The temporary folder must hold three times the database (OSTREVIA_BENCH_DIR to choose it).

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "backups/backup_service.hpp"
#include "core/config.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void exec(sqlite3 *db, const char *sql) {
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::cerr << sql << ": " << (err ? err : "") << std::endl;
        std::exit(1);
    }
}

void make_database(const std::string &path, long long megabytes) {
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db, "PRAGMA synchronous=OFF");
    exec(db, "CREATE TABLE datos (id INTEGER PRIMARY KEY, carga BLOB)");
    exec(db, "CREATE TABLE escrituras (id INTEGER PRIMARY KEY, texto TEXT)");
    const long long rows = megabytes * 16; // 64 KiB each
    for (long long done = 0; done < rows; done += 256) {
        exec(db, "BEGIN");
        for (int i = 0; i < 256; ++i)
            exec(db, "INSERT INTO datos (carga) VALUES (randomblob(65536))");
        exec(db, "COMMIT");
    }
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
}

// Commits small transactions, as the application does, until told to stop.
class Writer {
  public:
    explicit Writer(const std::string &path)
        : thread_([this, path] {
              sqlite3 *db = nullptr;
              sqlite3_open(path.c_str(), &db);
              sqlite3_busy_timeout(db, 5000);
              exec(db, "PRAGMA synchronous=FULL");
              while (!stop_) {
                  exec(db, "INSERT INTO escrituras (texto) VALUES ('consulta de prueba')");
                  ++commits_;
              }
              sqlite3_close(db);
          }) {}
    ~Writer() {
        stop_ = true;
        thread_.join();
    }
    long long commits() const { return commits_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long long> commits_{0};
    std::thread thread_;
};

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

} // namespace

int main() {
    const char *mb_text = std::getenv("OSTREVIA_BENCH_BACKUP_MB");
    const long long megabytes = mb_text ? std::atoll(mb_text) : 1024;
    const char *base = std::getenv("OSTREVIA_BENCH_DIR");
    const fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) /
                         ("ostrevia-bench-backup-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto sources = [&] {
        ostrevia::ConfigSources s = ostrevia::Config::build_sources();
        s.program_dir = dir.string();
        s.env = ostrevia::Environment::from_map({{"SECRET_KEY", "bench"}});
        return s;
    }();
    const auto config = std::make_shared<const ostrevia::Config>(ostrevia::Config::load(sources));
    ostrevia::install_config(config);

    std::cout << "Creando una base de " << megabytes << " MiB..." << std::endl;
    make_database(config->DATABASE_PATH, megabytes);
    const double bytes = static_cast<double>(fs::file_size(config->DATABASE_PATH));

    Writer writer(config->DATABASE_PATH);
    // Without a backup.
    long long c0 = writer.commits();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double idle_rate = static_cast<double>(writer.commits() - c0) / seconds_since(t0);

    // cp and sync of the same live file.
    const auto cp = ostrevia::util::find_program("cp");
    const auto sync = ostrevia::util::find_program("sync");
    if (!cp || !sync) {
        std::cerr << "faltan cp o sync" << std::endl;
        return 1;
    }
    c0 = writer.commits();
    t0 = Clock::now();
    ostrevia::util::run_program({*cp, config->DATABASE_PATH, (dir / "copia-cp.db").string()}, {},
                                std::chrono::seconds(3600));
    ostrevia::util::run_program({*sync}, {}, std::chrono::seconds(3600));
    const double cp_seconds = seconds_since(t0);
    const double cp_rate = static_cast<double>(writer.commits() - c0) / cp_seconds;
    fs::remove(dir / "copia-cp.db");

    // The service: online backup in one step, journal mode change, fsync and rename.
    ostrevia::BackupService service(*config);
    c0 = writer.commits();
    t0 = Clock::now();
    const auto item = service._copy_sqlite(config->DATABASE_PATH, "historia_clinica_backup");
    const double service_seconds = seconds_since(t0);
    const double service_rate = static_cast<double>(writer.commits() - c0) / service_seconds;
    if (!item.ok) {
        std::cerr << item.path_or_message << std::endl;
        return 1;
    }

    const double mib = bytes / (1024.0 * 1024.0);
    std::printf("base: %.0f MiB\n", mib);
    std::printf("servicio (backup en línea): %.2f s, %.1f MiB/s\n", service_seconds,
                mib / service_seconds);
    std::printf("cp + sync:                  %.2f s, %.1f MiB/s\n", cp_seconds, mib / cp_seconds);
    std::printf("relación servicio / cp:     %.2f (objetivo: al menos 1,0)\n",
                cp_seconds / service_seconds);
    std::printf(
        "escrituras por segundo: sin copia %.0f, durante el servicio %.0f, durante cp %.0f\n",
        idle_rate, service_rate, cp_rate);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
