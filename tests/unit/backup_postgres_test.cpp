// The backup service against the PostgreSQL test server with the real pg_dump and psql: a
// database of its own, owned by a role whose password holds "@", "/" and blanks.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "accounts/tenant_registry.hpp"
#include "backups/backup_service.hpp"
#include "backups/dump_seal.hpp"
#include "core/crypto_utils.hpp"
#include "support/test_env.hpp"
#include "util/random.hpp"

namespace fs = std::filesystem;

namespace ostrevia {
namespace {

// A small libpq connection for preparing and inspecting databases. Failures are recorded with
// EXPECT, so the test goes on and the later checks still run.
class Pg {
  public:
    // PQconnectdb returns an object even when the connection fails. That is why its error text can
    // be read below and why the destructor has to finish it in either case.
    explicit Pg(const std::string &dsn) : conn_(PQconnectdb(dsn.c_str())) {
        EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
    }
    ~Pg() { PQfinish(conn_); }
    // Runs `sql`; gives the first column of every row.
    std::vector<std::string> run(const std::string &sql) {
        PGresult *r = PQexec(conn_, sql.c_str());
        const auto status = PQresultStatus(r);
        EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            << sql << ": " << PQerrorMessage(conn_);
        std::vector<std::string> out;
        // Only a result with rows is read. Each value is copied into a string before PQclear,
        // which frees the memory PQgetvalue points to. A null column reads as an empty string.
        for (int i = 0; status == PGRES_TUPLES_OK && i < PQntuples(r); ++i)
            out.push_back(PQgetvalue(r, i, 0));
        PQclear(r);
        return out;
    }
    std::string host() const { return PQhost(conn_); }
    std::string port() const { return PQport(conn_); }

  private:
    PGconn *conn_;
};

const char *const kPassword = "p@ss/w rd x";
// The same password percent-encoded for a URI: "@" becomes %40, "/" becomes %2F and a blank %20.
// Left raw, "@" and "/" would be taken as the end of a part of the address. Change both constants
// together.
const char *const kPasswordEncoded = "p%40ss%2Fw%20rd%20x";

// Reads in binary so the bytes stay unchanged. A file that can't be opened gives an empty string.
std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test its own role and database, so that dumps and restores can't touch those of
// another test. SetUp builds the DSN and calls configure(), which a test may call again to change
// settings midway.
class BackupPostgresTest : public ::testing::Test {
  protected:
    void SetUp() override {
        OSTREVIA_REQUIRE_POSTGRES();
        // Five random bytes keep parallel or aborted runs apart. The names go into SQL unquoted,
        // where PostgreSQL folds them to lower case, while the DSN isn't folded, so they must be
        // lower case.
        const std::string suffix = util::to_hex(util::random_bytes(5));
        role_ = "bk_r" + suffix;
        database_ = "bk_d" + suffix;
        Pg admin(*testing::postgres_admin_dsn());
        admin.run("CREATE ROLE " + role_ + " LOGIN PASSWORD '" + kPassword + "'");
        // The role has to exist before it can own the database.
        admin.run("CREATE DATABASE " + database_ + " OWNER " + role_);
        dsn_ = "postgresql://" + role_ + ":" + kPasswordEncoded + "@" + admin.host() + ":" +
               admin.port() + "/" + database_;
        configure({});
    }

    void TearDown() override {
        crypto_utils::reset_cipher_for_tests();
        // The name is still empty when SetUp ended before choosing one, and then there is nothing
        // to drop.
        if (database_.empty() || !testing::postgres_admin_dsn())
            return;
        Pg admin(*testing::postgres_admin_dsn());
        // FORCE ends sessions that are still connected, which would otherwise block the drop. The
        // database goes first because a role can't be dropped while it owns one.
        admin.run("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
        admin.run("DROP ROLE IF EXISTS " + role_);
    }

    void configure(std::map<std::string, std::string> extra) {
        std::map<std::string, std::string> env = {{"SECRET_KEY", "k"},
                                                  {"FERNET_KEY", fernet_key_},
                                                  {"DATABASE_BACKEND", "postgresql"},
                                                  {"POSTGRES_DSN", dsn_}};
        // Entries of `extra` win over the defaults, so an empty value can blank out a setting.
        for (auto &[k, v] : extra)
            env[k] = v;
        config_ = testing::install_test_config(dir_.path(), env);
        // The cipher is reset after the new configuration is installed, so that it is built again
        // from the current key. The service is rebuilt for the same reason.
        crypto_utils::reset_cipher_for_tests();
        service_ = std::make_unique<BackupService>(*config_);
    }

    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(config_->BACKUP_DIR))
            out.push_back(e.path().filename().string());
        // Directory order is unspecified. Sorting lets tests use indexes: "clinica_" comes before
        // "postgres_".
        std::sort(out.begin(), out.end());
        return out;
    }

    testing::TempDir dir_;
    std::string role_, database_, dsn_;
    // Made once per fixture, so data encrypted before a second configure() can still be read after
    // it.
    std::string fernet_key_ = Fernet::generate_key();
    std::shared_ptr<const Config> config_;
    // Declared last and so destroyed first, before the configuration it was built from and the
    // directory with its files.
    std::unique_ptr<BackupService> service_;
};

POSTGRES_TEST_F(BackupPostgresTest, DumpChangeRestoreGivesTheDumpedRowsBack) {
    Pg db(dsn_);
    db.run("CREATE TABLE pacientes (id SERIAL PRIMARY KEY, nombre TEXT NOT NULL)");
    db.run("INSERT INTO pacientes (nombre) VALUES ('Ana Núñez'), ('José O''Brien'), ('Lucía')");
    // run() returns only the first column, so id and name are joined into one, as in "1:Ana
    // Núñez".
    const auto original = db.run("SELECT id || ':' || nombre FROM pacientes ORDER BY id");

    const BackupRun run = service_->ejecutar_backup_automatico();
    ASSERT_EQ(run.cantidad, 1) << ::testing::PrintToString(run.avisos);
    EXPECT_TRUE(run.avisos.empty()) << ::testing::PrintToString(run.avisos);
    const auto made = files();
    ASSERT_EQ(made.size(), 1u);
    ASSERT_TRUE(std::regex_match(made[0], std::regex(R"(postgres_backup_[0-9_-]+\.sql)")))
        << made[0];
    const std::string script = read(config_->BACKUP_DIR + "/" + made[0]);
    // The script must drop the tables itself, since it is restored over a database that still has
    // them. Without ownership statements it doesn't depend on the role's name.
    EXPECT_NE(script.find("DROP TABLE IF EXISTS public.pacientes"), std::string::npos);
    EXPECT_EQ(script.find("OWNER TO"), std::string::npos);
    EXPECT_EQ(script.find("p@ss"), std::string::npos);

    // One deletion, one update and one insertion, so a restore that only adds rows or only
    // overwrites them would not pass.
    db.run("DELETE FROM pacientes WHERE nombre = 'Lucía'");
    db.run("UPDATE pacientes SET nombre = 'cambiado'");
    db.run("INSERT INTO pacientes (nombre) VALUES ('nuevo')");

    const Result<void> r = service_->restaurar_backup(made[0]);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "Backup PostgreSQL restaurado exitosamente");
    // Read over a new connection. `db` is still open during the restore, but idle outside a
    // transaction, so it holds no lock that would stop the tables from being dropped.
    EXPECT_EQ(Pg(dsn_).run("SELECT id || ':' || nombre FROM pacientes ORDER BY id"), original);
}

POSTGRES_TEST_F(BackupPostgresTest, ClinicsOfTheRegistryAreDumpedUnderTheirOwnPrefix) {
    Pg(dsn_).run("CREATE TABLE turnos (id INT)");
    // Registers the test's own database as a clinic, so it is dumped twice, once for each role,
    // and the count is 2.
    tenant_registry::actualizar_dsn_clinica("Clínica A/1", dsn_);
    const BackupRun run = service_->ejecutar_backup_automatico();
    EXPECT_EQ(run.cantidad, 2) << ::testing::PrintToString(run.avisos);
    const auto made = files();
    ASSERT_EQ(made.size(), 2u);
    // The blank and the slash are removed from the clinic's name and the accented letter stays:
    // "Clínica A/1" gives "ClínicaA1".
    EXPECT_TRUE(made[0].starts_with("clinica_ClínicaA1_backup_")) << made[0];
    EXPECT_TRUE(made[1].starts_with("postgres_backup_")) << made[1];
    // Such a file is restored outside the application.
    const Result<void> r = service_->restaurar_backup(made[0]);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Este backup es de la base PostgreSQL de una clínica: restauralo fuera de "
                         "la aplicación con psql.");

    // Without POSTGRES_DSN only the clinics are dumped.
    fs::remove_all(config_->BACKUP_DIR);
    configure({{"POSTGRES_DSN", ""}, {"DATABASE_BACKEND", "postgresql"}});
    EXPECT_EQ(service_->ejecutar_backup_automatico().cantidad, 1);
    ASSERT_EQ(files().size(), 1u);
    EXPECT_TRUE(files()[0].starts_with("clinica_ClínicaA1_backup_"));
}

POSTGRES_TEST_F(BackupPostgresTest, RestoreStopsAtTheFirstFailingStatement) {
    const std::string name = "postgres_backup_2025-01-01_00-00-00.sql";
    std::ofstream(config_->BACKUP_DIR + "/" + name)
        << "CREATE TABLE antes (x INT);\nSELECT * FROM no_existe;\nCREATE TABLE despues (x INT);\n";
    backups::sellar_volcado(config_->BACKUP_DIR + "/" + name); // as this installation writes one
    const Result<void> r = service_->restaurar_backup(name);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.starts_with("Error al restaurar backup PostgreSQL: ")) << r.message;
    EXPECT_NE(r.message.find("no_existe"), std::string::npos) << r.message;
    EXPECT_EQ(Pg(dsn_).run("SELECT COUNT(*) FROM pg_tables WHERE tablename = 'despues'"),
              std::vector<std::string>{"0"});

    configure({{"PSQL_PATH", dir_.file("no/psql")}});
    EXPECT_EQ(service_->restaurar_backup(name).message, "psql no está disponible en el sistema");
}

// A dump is a script psql runs whole, its own commands too (`\\!` starts a program): a file put in
// the backups folder, or a dump of this installation changed afterwards, is refused before psql
// sees it.
POSTGRES_TEST_F(BackupPostgresTest, OnlyADumpSealedByThisInstallationIsRestored) {
    const std::string marker = dir_.file("ejecutado");
    const std::string planted = "CREATE TABLE plantada (x INT);\n\\! touch " + marker + "\n";
    ASSERT_EQ(service_->ejecutar_backup_automatico().cantidad, 1);
    const std::string ours = files()[0];
    const std::string sealed_elsewhere = Fernet::generate_key();
    struct Case {
        std::string what, name;
        std::function<void(const std::string &)> make;
    };
    const std::vector<Case> cases = {
        {"a script with no seal", "postgres_backup_2025-01-01_00-00-00.sql",
         [&](const std::string &path) { std::ofstream(path) << planted; }},
        {"this installation's dump with a statement added after its seal",
         "postgres_backup_2025-01-02_00-00-00.sql",
         [&](const std::string &path) {
             fs::copy_file(config_->BACKUP_DIR + "/" + ours, path);
             std::ofstream(path, std::ios::app) << planted;
         }},
        {"this installation's dump with a statement put before its seal",
         "postgres_backup_2025-01-03_00-00-00.sql",
         [&](const std::string &path) {
             std::string dump = read(config_->BACKUP_DIR + "/" + ours);
             dump.insert(0, planted);
             std::ofstream(path) << dump;
         }},
        {"a script sealed by another installation", "postgres_backup_2025-01-04_00-00-00.sql",
         [&](const std::string &path) {
             std::ofstream(path) << planted;
             configure({{"FERNET_KEY", sealed_elsewhere}});
             backups::sellar_volcado(path);
             configure({});
         }},
    };
    for (const auto &c : cases) {
        c.make(config_->BACKUP_DIR + "/" + c.name);
        const Result<void> r = service_->restaurar_backup(c.name);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.message,
                  "Esta copia de PostgreSQL no lleva el sello de esta instalación (la hizo otra "
                  "instalación o una versión anterior, o se modificó después): no se restauró. Si "
                  "confía en ella, restáurela fuera de la aplicación con psql.")
            << c.what;
        EXPECT_FALSE(fs::exists(marker)) << c.what;
        EXPECT_EQ(Pg(dsn_).run("SELECT COUNT(*) FROM pg_tables WHERE tablename = 'plantada'"),
                  std::vector<std::string>{"0"})
            << c.what;
    }
    EXPECT_TRUE(service_->restaurar_backup(ours).ok);
}

POSTGRES_TEST_F(BackupPostgresTest, AWrongPasswordFailsTheItemAndLeavesNoFile) {
    // Changes the last letter of the encoded password. Including the "@" ties the match to the end
    // of the password, and the DSN stays well formed, so only authentication fails.
    const std::string wrong = std::regex_replace(dsn_, std::regex("%20x@"), "%20y@");
    configure({{"POSTGRES_DSN", wrong}});
    const BackupRun run = service_->ejecutar_backup_automatico();
    EXPECT_EQ(run.cantidad, 0);
    ASSERT_EQ(run.avisos.size(), 1u);
    EXPECT_TRUE(run.avisos[0].starts_with("Error en pg_dump (postgres_backup): ")) << run.avisos[0];
    EXPECT_NE(run.avisos[0].find("password authentication failed"), std::string::npos)
        << run.avisos[0];
    // The notice passes on the tool's error text, but the password must not be part of it.
    EXPECT_EQ(run.avisos[0].find("p@ss"), std::string::npos);
    // No empty or partial dump may stay behind, where it could be taken for a usable backup.
    EXPECT_TRUE(files().empty());
}

} // namespace
} // namespace ostrevia
