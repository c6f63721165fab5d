#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sqlite3.h>

#include "clinical/database.hpp"
#include "db/db_backend.hpp"
#include "util/random.hpp"

namespace fs = std::filesystem;

namespace ostrevia::testing {

void make_clinic_database(const std::string &path, int rows, const std::string &usuario) {
    fs::create_directories(fs::path(path).parent_path());
    Database::preparar_archivo(path);
    db_backend::with_driver(db_backend::open_sqlite(path), [&](db_backend::CompatConnection &c) {
        for (int i = 0; i < rows; ++i) {
            c.execute("INSERT INTO auditoria_descargas (username, tipo_documento) VALUES (?, ?)",
                      {usuario, "pdf"});
        }
    });
}

void run_sql(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char *err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

long long audit_rows(const std::string &path, const std::string &usuario) {
    return db_backend::with_driver(
        db_backend::open_sqlite(path), [&](db_backend::CompatConnection &c) {
            return c
                .execute("SELECT COUNT(*) FROM auditoria_descargas WHERE ? = '' OR username = ?",
                         {usuario, usuario})
                .fetchone()
                .value()[0]
                .as_int();
        });
}

TempDir::TempDir() {
    const fs::path base =
        fs::temp_directory_path() / ("ostrevia-test-" + util::to_hex(util::random_bytes(8)));
    fs::create_directories(base);
    path_ = base.string();
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string source_dir() {
    return OSTREVIA_SOURCE_DIR;
}

Config make_config(const std::string &dir, std::map<std::string, std::string> env) {
    ConfigSources src;
    src.program_dir = dir;
    src.resource_dir = OSTREVIA_SOURCE_DIR "/src";
    src.packaged = false;
    src.env = Environment::from_map(std::move(env));
    static std::ostringstream discard;
    src.out = &discard;
    return Config::load(std::move(src));
}

std::shared_ptr<const Config> install_test_config(const std::string &dir,
                                                  std::map<std::string, std::string> env) {
    auto cfg = std::make_shared<const Config>(make_config(dir, std::move(env)));
    install_config(cfg);
    return cfg;
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string command_output(const std::string &command, int *status) {
    std::string out;
    FILE *p = ::popen(command.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "no se pudo ejecutar: " << command;
        return out;
    }
    std::array<char, 4096> buf{};
    while (const std::size_t n = std::fread(buf.data(), 1, buf.size(), p))
        out.append(buf.data(), n);
    const int ended = ::pclose(p);
    if (status)
        *status = ended;
    return out;
}

std::string run_python(const std::string &script) {
    TempDir dir;
    const std::string path = dir.file("script.py");
    std::ofstream(path) << script;
    int status = -1;
    std::string out = command_output("/usr/bin/python3 " + path, &status);
    EXPECT_EQ(status, 0) << script;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

namespace {

bool through_pooler() {
    return current_servers() == Servers::pgbouncer;
}

} // namespace

std::optional<std::string> postgres_admin_dsn() {
    const char *v =
        std::getenv(through_pooler() ? "OSTREVIA_TEST_PGBOUNCER_DSN" : "OSTREVIA_TEST_PG_DSN");
    if (!v || !*v)
        return std::nullopt;
    return std::string(v);
}

namespace {

// The URL connection string `dsn` with another user and password.
std::string with_user(const std::string &dsn, const std::string &user,
                      const std::string &password) {
    const auto scheme = dsn.find("://");
    const auto at = dsn.find('@', scheme == std::string::npos ? 0 : scheme);
    if (scheme == std::string::npos || at == std::string::npos) {
        throw std::runtime_error(
            "OSTREVIA_TEST_PG_DSN debe ser una URL postgresql://USUARIO:CONTRASEÑA@...");
    }
    return dsn.substr(0, scheme + 3) + user + ":" + password + dsn.substr(at);
}

} // namespace

PgSchema::PgSchema(bool own_role) : own_role_(own_role || through_pooler()) {
    if (const auto why = unavailable(Servers::postgres, true); why && why->fail)
        ADD_FAILURE() << why->message;
    const auto admin = postgres_admin_dsn();
    if (!admin)
        return;
    name_ = "t_" + util::to_hex(util::random_bytes(6));
    auto driver = db_backend::open_postgres(*admin);
    if (own_role_) {
        // A pooler passes no startup options to the server: the schema belongs to a role of the
        // same name instead, whose default search path ("$user", public) starts with it.
        const std::string password = util::to_hex(util::random_bytes(12));
        driver->run("CREATE ROLE " + name_ + " LOGIN PASSWORD '" + password + "'", {});
        driver->run("CREATE SCHEMA " + name_ + " AUTHORIZATION " + name_, {});
        driver->commit();
        dsn_ = with_user(*admin, name_, password);
        return;
    }
    driver->run("CREATE SCHEMA " + name_, {});
    driver->commit();
    dsn_ = *admin + (admin->find("://") != std::string::npos
                         ? (admin->find('?') != std::string::npos ? "&" : "?") +
                               std::string("options=-csearch_path%3D") + name_
                         : " options=-csearch_path=" + name_);
}

PgSchema::~PgSchema() {
    const auto admin = postgres_admin_dsn();
    if (!admin || name_.empty())
        return;
    try {
        auto driver = db_backend::open_postgres(*admin);
        driver->run("DROP SCHEMA " + name_ + " CASCADE", {});
        driver->commit();
        if (own_role_) {
            driver->run("DROP ROLE " + name_, {});
            driver->commit();
        }
    } catch (const std::exception &) {
        // a leftover schema in a throw-away cluster harms nothing
    }
}

} // namespace ostrevia::testing
