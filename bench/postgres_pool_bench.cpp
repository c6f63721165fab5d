// The waiting-room feed and the desk page of ostrevia-server on a clinic database in SQLite, in
// PostgreSQL connected directly, and in PostgreSQL through PgBouncer (transaction pooling), in
// one run and one server, with the ratios between them. Every store call is a unit of work of
// its own; the server keeps idle PostgreSQL connections for the next units, and PgBouncer keeps
// the server connections open for every client. Feed polls of one device that arrive while a
// read of its database server runs share the next read.
//  - /api/estado/{token} of three devices, one per database, whose clinic holds 50,000
//    appointments (100 today, five doctors), 32 keep-alive connections: requests per second;
//  - /turnero of a signed-in secretary, one session per database, 30 days of five doctors with
//    30 appointments a day (4,500 rows), one connection: pages per second.
// The pooler signs clients in with SCRAM (as documented for a clinic); a second one with an MD5
// challenge shows how much of a connection's cost is the client's SCRAM key derivation.
// It starts its own throw-away PostgreSQL cluster and PgBouncer (scripts/pg-cluster,
// scripts/pg-pooler) on 127.0.0.1, and stops them at the end.
//   bench_postgres_pool PATH/TO/ostrevia-server [seconds per wrk run, default 5]

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "accounts/auth.hpp"
#include "accounts/session_store.hpp"
#include "accounts/tenant_registry.hpp"
#include "core/config.hpp"
#include "server_process.hpp"
#include "turnero_data.hpp"
#include "web/session.hpp"

namespace {

using namespace ostrevia;
using namespace ostrevia::bench;
namespace fs = std::filesystem;

// Runs a script of the source tree and gives the first line it prints.
std::string script_line(const std::string &command) {
    FILE *p = ::popen(command.c_str(), "r");
    if (!p)
        throw std::runtime_error("no se pudo ejecutar " + command);
    std::array<char, 512> buf{};
    std::string line;
    if (std::fgets(buf.data(), buf.size(), p))
        line = buf.data();
    const int status = ::pclose(p);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (status != 0 || line.empty())
        throw std::runtime_error("falló: " + command);
    return line;
}

// The throw-away cluster and its pooler, stopped when this goes out of scope.
struct PostgresServers {
    explicit PostgresServers(const fs::path &dir) : dir_(dir) {
        const std::string scripts = std::string(OSTREVIA_SOURCE_DIR) + "/scripts/";
        direct = script_line(scripts + "pg-cluster start '" + (dir / "pg").string() + "'");
        pooled = script_line(scripts + "pg-pooler start '" + (dir / "pool").string() + "' '" +
                             direct + "'");
        pooled_md5 = script_line(scripts + "pg-pooler start '" + (dir / "pool-md5").string() +
                                 "' '" + direct + "' md5");
        // A second database for the desk's clinic, so that each page reads only its own rows.
        script_line("psql -X -q '" + direct + "' -c 'CREATE DATABASE escritorio' && echo hecho");
    }
    // The same connection string for the desk's database.
    static std::string escritorio(const std::string &dsn) {
        return dsn.substr(0, dsn.rfind('/') + 1) + "escritorio";
    }
    ~PostgresServers() {
        const std::string scripts = std::string(OSTREVIA_SOURCE_DIR) + "/scripts/";
        std::system((scripts + "pg-pooler stop '" + (dir_ / "pool").string() + "'").c_str());
        std::system((scripts + "pg-pooler stop '" + (dir_ / "pool-md5").string() + "'").c_str());
        std::system(
            (scripts + "pg-cluster stop '" + (dir_ / "pg").string() + "' >/dev/null 2>&1").c_str());
    }
    PostgresServers(const PostgresServers &) = delete;
    PostgresServers &operator=(const PostgresServers &) = delete;

    fs::path dir_;
    std::string direct;
    std::string pooled;
    std::string pooled_md5;
};

struct Variant {
    const char *name;
    std::string device; // token of the device whose feed reads this database
    std::string cookie; // a secretary signed in on this database
    WrkResult feed;
    WrkResult desk;
};

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "uso: bench_postgres_pool RUTA/ostrevia-server [segundos]\n");
        return 2;
    }
    const std::string bin = argv[1];
    const int seconds = argc > 2 ? std::stoi(argv[2]) : 5;
    const fs::path dir =
        fs::temp_directory_path() / ("ostrevia-bench-pool-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755); // the cluster and the pooler run as the postgres user under root
    ::setenv("SECRET_KEY", "bench-postgres-pool", 1);
    ConfigSources sources = Config::build_sources();
    sources.program_dir = dir.string();
    const auto config = std::make_shared<const Config>(Config::load(std::move(sources)));
    install_config(config);

    std::array<Variant, 4> variants{{{"SQLite", "", "", {}, {}},
                                     {"PostgreSQL directo", "", "", {}, {}},
                                     {"PostgreSQL con PgBouncer", "", "", {}, {}},
                                     {"PgBouncer, MD5 al pooler", "", "", {}, {}}}};
    {
        PostgresServers pg(dir);
        const std::string dsns[] = {"", pg.direct, pg.pooled, pg.pooled_md5};

        // The same appointments in the SQLite clinic files and in the PostgreSQL databases (which
        // the direct and the pooled connection strings both reach): 500 days of 100 for the
        // feed, and 30 days of 150 from today for the desk.
        seed("sala", -400, 500, 100);
        seed("escritorio", 0, 30, 150);
        seed(database_at(pg.direct), -400, 500, 100);
        seed(database_at(PostgresServers::escritorio(pg.direct)), 0, 30, 150);
        // A clinic database in use has the planner's statistics (autovacuum gathers them about a
        // minute after a bulk change); without them the planner thinks the table empty and
        // intersects the state index, which reads a fifth of the table on every poll.
        for (const std::string &dsn : {pg.direct, PostgresServers::escritorio(pg.direct)}) {
            script_line("psql -X -q '" + dsn + "' -c 'ANALYZE' && echo hecho");
        }

        const web::SessionCodec codec(config->SECRET_KEY, config->PERMANENT_SESSION_LIFETIME);
        const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        SqliteSessionStore sessions(SqliteSessionStore::path_in(config->DATA_DIR));
        for (std::size_t i = 0; i < variants.size(); ++i) {
            const std::string clinica = i == 0 ? "sala" : "sala_pg" + std::to_string(i);
            for (const char *m : kMedicos) {
                tenant_registry::guardar_staff(clinica, m, std::string("Dr/a ") + m,
                                               std::string("Consultorio 1"), std::string("medico"));
            }
            const auto device = auth_service().crear_rpi("Sala de espera", clinica);
            tenant_registry::guardar_rpi(
                *device.value, clinica, std::string("Sala de espera"), std::nullopt, std::nullopt,
                i == 0 ? std::nullopt : std::optional<std::string>(dsns[i]));
            variants[i].device = *device.value;

            const std::string sid = "bench-sid-" + std::to_string(i);
            sessions.add(sid, now);
            nlohmann::ordered_json session = {{"_user_id", "sec@c.test"},
                                              {"role", "secretaria"},
                                              {"display_name", "Secretaria"},
                                              {"active_clinica_id", "escritorio"},
                                              {"active_clinica_nombre", "Escritorio"},
                                              {"is_admin", false},
                                              {"_sid", sid},
                                              {"_signed_in", now}};
            if (i > 0)
                session["db_url"] = PostgresServers::escritorio(dsns[i]);
            variants[i].cookie = "Cookie: session=" + codec.encode(session);
        }

        const int port = free_port();
        const Running server = start_server(bin, dir.string(), port);
        const std::string base = "http://127.0.0.1:" + std::to_string(port);
        for (auto &v : variants) {
            const std::string feed = base + "/api/estado/" + v.device;
            wrk(feed, 32, 1, dir.string()); // warm-up: the schema check, the pooler's connections
            v.feed = wrk(feed, 32, seconds, dir.string());
            wrk(base + "/turnero", 1, 1, dir.string(), v.cookie);
            v.desk = wrk(base + "/turnero", 1, seconds, dir.string(), v.cookie);
        }
        stop(server.pid);
    }
    fs::remove_all(dir);

    const Variant &sqlite = variants[0];
    std::printf("Feed de la sala de espera (50.000 turnos, 100 hoy, 5 médicos), 32 conexiones:\n");
    for (const auto &v : variants) {
        std::printf("  %-26s %9.0f peticiones/s   p99 %7.2f ms   razón a SQLite %.3f\n", v.name,
                    v.feed.rate, v.feed.p99_ms, v.feed.rate / sqlite.feed.rate);
    }
    std::printf("Página del turnero (30 días, 5 médicos, 4.500 filas), 1 conexión:\n");
    for (const auto &v : variants) {
        std::printf("  %-26s %9.1f páginas/s      media %6.1f ms   razón a SQLite %.3f\n", v.name,
                    v.desk.rate, v.desk.mean_ms, v.desk.rate / sqlite.desk.rate);
    }
    std::printf("PgBouncer frente a la conexión directa: feed %.2f veces, turnero %.2f veces\n",
                variants[2].feed.rate / variants[1].feed.rate,
                variants[2].desk.rate / variants[1].desk.rate);
    for (std::size_t i = 2; i < variants.size(); ++i) {
        std::printf("Objetivo (feed con PgBouncer >= 0,75 del de SQLite), %s: %s\n",
                    variants[i].name,
                    variants[i].feed.rate >= 0.75 * sqlite.feed.rate ? "cumplido" : "NO cumplido");
    }
    return 0;
}
