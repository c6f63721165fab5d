// A live SQLite database (1 GiB by default; OSTREVIA_BENCH_BACKUP_MB to change it) with a
// concurrent writer, backed up by the backup service, against `cp` of the same file followed by
// `sync`, in the same run. Prints both throughputs and their ratio, and the writer's commits per
// second without a backup, during the service's backup and during the copy. Then the cloud
// upload of that backup (encryption and sending, streamed from disk) to a receiver on
// 127.0.0.1 that reads and discards it: its time and the peak memory of this process during it.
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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "accounts/tenant_registry.hpp"
#include "backups/backup_service.hpp"
#include "backups/cloud_backup.hpp"
#include "core/config.hpp"
#include "core/crypto_utils.hpp"
#include "core/settings.hpp"
#include "db/jobs.hpp"
#include "util/http_client.hpp"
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

// CPU seconds (user and system) of the calling thread, and of the finished child processes.
double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// An HTTP receiver on 127.0.0.1 for one request: reads the whole body, discards it and answers
// {"success": true}.
class Sink {
  public:
    Sink() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(fd_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Sink() {
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    long long received() const { return received_; }

  private:
    void serve() {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0)
            return;
        std::string head;
        char ch;
        while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1)
            head += ch;
        long long length = 0;
        const auto at = head.find("ontent-Length:");
        if (at != std::string::npos)
            length = std::atoll(head.c_str() + at + 14);
        std::vector<char> buffer(1 << 20);
        while (received_ < length) {
            const ssize_t n = ::read(c, buffer.data(), buffer.size());
            if (n <= 0)
                break;
            received_ += n;
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                   "Content-Length: 17\r\nConnection: close\r\n\r\n"
                                   "{\"success\": true}";
        if (::write(c, answer.data(), answer.size()) < 0)
            std::cerr << "no se pudo responder" << std::endl;
        ::close(c);
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<long long> received_{0};
    std::thread thread_;
};

// The process's peak resident memory (VmHWM) in MiB; reset_peak() starts a new peak.
double peak_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    }
    return -1;
}
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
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
    ostrevia::util::http_global_init();
    Sink sink;
    const auto sources_with_server = [&] {
        ostrevia::ConfigSources s = sources;
        s.env = ostrevia::Environment::from_map({{"SECRET_KEY", "bench"},
                                                 {"FERNET_KEY", ostrevia::Fernet::generate_key()},
                                                 {"LICENSE_SERVER_URL", sink.url()}});
        return s;
    }();
    const auto config =
        std::make_shared<const ostrevia::Config>(ostrevia::Config::load(sources_with_server));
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
    const double cp_cpu0 = cpu_seconds(RUSAGE_CHILDREN);
    t0 = Clock::now();
    ostrevia::util::run_program({*cp, config->DATABASE_PATH, (dir / "copia-cp.db").string()}, {},
                                std::chrono::seconds(3600));
    ostrevia::util::run_program({*sync}, {}, std::chrono::seconds(3600));
    const double cp_seconds = seconds_since(t0);
    const double cp_cpu = cpu_seconds(RUSAGE_CHILDREN) - cp_cpu0;
    const double cp_rate = static_cast<double>(writer.commits() - c0) / cp_seconds;
    fs::remove(dir / "copia-cp.db");

    // The service: online backup in steps under one read transaction, journal mode change, fsync
    // and rename.
    ostrevia::BackupService service(*config);
    c0 = writer.commits();
    const double service_cpu0 = cpu_seconds(RUSAGE_THREAD);
    t0 = Clock::now();
    const auto item = service._copy_sqlite(config->DATABASE_PATH, "historia_clinica_backup");
    const double service_seconds = seconds_since(t0);
    const double service_cpu = cpu_seconds(RUSAGE_THREAD) - service_cpu0;
    const double service_rate = static_cast<double>(writer.commits() - c0) / service_seconds;
    if (!item.ok) {
        std::cerr << item.path_or_message << std::endl;
        return 1;
    }

    const double mib = bytes / (1024.0 * 1024.0);
    std::printf("base: %.0f MiB\n", mib);
    std::printf("servicio (backup en línea): %.2f s, %.1f MiB/s, CPU %.2f s\n", service_seconds,
                mib / service_seconds, service_cpu);
    std::printf("cp + sync:                  %.2f s, %.1f MiB/s, CPU %.2f s\n", cp_seconds,
                mib / cp_seconds, cp_cpu);
    std::printf("tiempo servicio / cp + sync: %.2f (objetivo: 1,25 como máximo)\n",
                service_seconds / cp_seconds);
    std::printf(
        "escrituras por segundo: sin copia %.0f, durante el servicio %.0f (%.0f %%; objetivo: "
        "90 %% como mínimo), durante cp %.0f\n",
        idle_rate, service_rate, 100.0 * service_rate / idle_rate, cp_rate);

    // A stop asked for in the middle of a copy: how long until the copy has ended and removed
    // what it wrote.
    {
        ostrevia::jobs::Trabajo trabajo;
        ostrevia::BackupService stopped(*config);
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            t0 = Clock::now();
            trabajo.pedir_detencion();
        });
        const auto run = stopped.ejecutar_backup_automatico(&trabajo);
        const auto ended = Clock::now();
        stopper.join();
        const double stop_seconds = std::chrono::duration<double>(ended - t0).count();
        int leftovers = 0;
        for (const auto &e : fs::directory_iterator(config->BACKUP_DIR))
            leftovers += e.path().filename().string().find(".part") != std::string::npos;
        std::printf("detención durante una copia: %.3f s hasta terminar (%s; %d archivo(s) a "
                    "medias)\n",
                    stop_seconds, run.avisos.empty() ? "la copia ya había terminado" : "cortada",
                    leftovers);
    }

    // The cloud upload of the backup just made: encrypted and sent from disk.
    ostrevia::settings::set("cloud_backup_enabled", true);
    ostrevia::tenant_registry::guardar_backup_token("bench", "token",
                                                    "c2FsdA==", ostrevia::Fernet::generate_key());
    const double before = peak_mib();
    reset_peak();
    const double reset_to = peak_mib();
    t0 = Clock::now();
    const auto upload = ostrevia::cloud_backup::subir_backup(
        ostrevia::cloud_backup::Destino::of(ostrevia::current_config()), "bench",
        item.path_or_message);
    const double upload_seconds = seconds_since(t0);
    const double upload_peak = peak_mib();
    if (!upload || !upload->ok) {
        std::cerr << "subida: " << (upload ? upload->message : "desactivada") << std::endl;
        return 1;
    }
    std::printf("subida a la nube (cifrado y envío): %.2f s, %.1f MiB/s, %.0f MiB recibidos\n",
                upload_seconds, mib / upload_seconds,
                static_cast<double>(sink.received()) / (1024.0 * 1024.0));
    std::printf("memoria pico del proceso: antes %.0f MiB; durante la subida %.0f MiB (desde "
                "%.0f MiB al empezar; objetivo: menos de 64 MiB)\n",
                before, upload_peak, reset_to);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
