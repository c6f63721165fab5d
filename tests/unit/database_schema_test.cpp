/*
 * Checks which tables, columns, types and indexes the store creates, and which database a store
 * opens. The first part runs on each backend and compares the engine's own catalogue with the
 * lists below, for a new database and for an older one that has to be upgraded. The second part
 * builds stores from Registros values, which carry a file path, a connection string and whether
 * the records can be reached, and then looks at the files on disk. Older databases are made
 * through with_connection, which bypasses the store, so that the store meets them as existing
 * data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "clinical/database.hpp"
#include "database_fixture.hpp"

namespace ostrevia {
namespace {

namespace fs = std::filesystem;
using db_backend::CompatConnection;
using testing::StoreTest;

// Reads the names from the engine's catalogue in table order. A table that does not exist gives an
// empty list, so the caller's comparison fails instead of throwing.
std::vector<std::string> columns_in_order(CompatConnection &c, const std::string &table) {
    // Asks the connection and not the test parameter, because tests without a backend parameter
    // use this helper too.
    const bool pg = c.current_backend() == "postgresql";
    std::vector<std::string> out;
    // current_schema() keeps the PostgreSQL query to the test's own schema, since other schemas on
    // the server may hold tables of the same names.
    const char *sql =
        pg ? "SELECT column_name FROM information_schema.columns WHERE table_schema = "
             "current_schema() AND table_name = ? ORDER BY ordinal_position"
           : "SELECT name FROM pragma_table_info(?) ORDER BY cid";
    for (const auto &r : c.execute(sql, {table}).fetchall())
        out.push_back(r[0].as_text());
    return out;
}

// PostgreSQL also lists the indexes behind primary keys here, so callers look for names in the set
// and do not compare it whole.
std::set<std::string> index_names(CompatConnection &c) {
    const bool pg = c.current_backend() == "postgresql";
    std::set<std::string> out;
    const char *sql = pg ? "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema()"
                         : "SELECT name FROM sqlite_master WHERE type = 'index'";
    for (const auto &r : c.execute(sql).fetchall())
        out.insert(r[0].as_text());
    return out;
}

// The order is that of a newly created table. In an upgraded table an added column goes last, so
// email comes after usuario there, and the upgrade test compares sets instead.
const std::vector<std::string> kHistoria = {"id",
                                            "nombre",
                                            "fecha_nac",
                                            "sexo",
                                            "nro_id",
                                            "contacto",
                                            "direccion",
                                            "motivo",
                                            "historia_actual",
                                            "antecedentes_personales",
                                            "antecedentes_familiares",
                                            "revision_sistemas",
                                            "exploracion_fisica",
                                            "resultados_pruebas",
                                            "diagnostico",
                                            "plan_tratamiento",
                                            "evolucion",
                                            "email",
                                            "contacto_familiar",
                                            "num_afiliado",
                                            "obra_social",
                                            "estudios_path",
                                            "es_solo_paciente",
                                            "nacionalidad",
                                            "profesion",
                                            "estudios_complementarios",
                                            "estado",
                                            "fecha_registro",
                                            "usuario"};
// The older turnos tables made in the tests below have 7 of these 20 columns. The other 13 have to
// come from the upgrade.
const std::vector<std::string> kTurnos = {"id",
                                          "paciente_nombre",
                                          "paciente_dni",
                                          "paciente_telefono",
                                          "paciente_email",
                                          "fecha",
                                          "hora",
                                          "motivo",
                                          "estado",
                                          "tipo_consulta",
                                          "medico",
                                          "observaciones",
                                          "created_by",
                                          "created_at",
                                          "updated_at",
                                          "recordatorio_enviado",
                                          "serie_id",
                                          "ausente_at",
                                          "ausente_por",
                                          "version"};
const std::vector<std::string> kAuditoria = {"id", "username", "paciente_id", "tipo_documento",
                                             "fecha_descarga"};
const std::vector<std::string> kVersiones = {"id",    "registro_id", "version", "accion",
                                             "datos", "usuario",     "fecha",   "cambio_id"};
const std::vector<std::string> kAccesos = {"id",     "usuario",     "accion", "paciente_nombre",
                                           "medico", "registro_id", "fecha"};
// The versions in order, the deleted rows, and the access log's filters, each newest first.
const std::set<std::string> kRegistroIndexes = {"idx_versiones_registro", "idx_versiones_accion",
                                                "idx_accesos_fecha",      "idx_accesos_usuario",
                                                "idx_accesos_paciente",   "idx_accesos_medico"};
// Checked on a new database and on an older one upgraded on the server. A new index on these
// tables is not tested until its name is added here.
const std::set<std::string> kSevenIndexes = {
    "idx_nombre",        "idx_usuario",       "idx_fecha",          "idx_turnos_fecha",
    "idx_turnos_estado", "idx_turnos_medico", "idx_turnos_paciente"};

// Meant for databases that the store created from nothing, because it compares the columns with
// their order. The checks are not fatal, so one run reports each table that differs.
void expect_full_schema(CompatConnection &c) {
    EXPECT_EQ(columns_in_order(c, "historia_clinica"), kHistoria);
    EXPECT_EQ(columns_in_order(c, "turnos"), kTurnos);
    EXPECT_EQ(columns_in_order(c, "auditoria_descargas"), kAuditoria);
    EXPECT_EQ(columns_in_order(c, "historia_clinica_versiones"), kVersiones);
    EXPECT_EQ(columns_in_order(c, "auditoria_accesos"), kAccesos);
    const auto indexes = index_names(c);
    for (const auto &name : kSevenIndexes)
        EXPECT_TRUE(indexes.count(name)) << name;
    for (const auto &name : kRegistroIndexes)
        EXPECT_TRUE(indexes.count(name)) << name;
}

// The test makes no init_db call on the new clinic's store: using the store must be enough to have
// the tables in place.
TEST_P(StoreTest, NewClinicGetsTablesColumnsTypesAndIndexes) {
    // A new clinic: its own file, or the configured PostgreSQL database.
    const Database clinica = postgres()
                                 ? Database(*config_)
                                 : Database(Registros{db_->clinic_file("clinica-1"), {}, true});
    // The schema is read through the store's own connection, so it is the clinic's database that
    // is inspected and not the one behind db_ on SQLite.
    clinica.get_connection([&](CompatConnection &c) {
        expect_full_schema(c);
        // Dates and times are typed columns in PostgreSQL; SQLite keeps the declared names.
        const bool pg = postgres();
        // The expected types are spelled as each catalogue reports them: PostgreSQL gives its long
        // names, such as "timestamp without time zone", while SQLite repeats the word used in
        // CREATE TABLE.
        const std::vector<std::tuple<std::string, std::string, std::string>> types = {
            {"turnos", "fecha", pg ? "date" : "DATE"},
            {"turnos", "hora", pg ? "time without time zone" : "TIME"},
            {"turnos", "created_at", pg ? "timestamp without time zone" : "TIMESTAMP"},
            {"auditoria_descargas", "fecha_descarga",
             pg ? "timestamp without time zone" : "TIMESTAMP"},
            {"historia_clinica", "es_solo_paciente", pg ? "integer" : "INTEGER"},
        };
        for (const auto &[table, column, type] : types) {
            // Both queries take the table first and the column second, so one parameter list
            // serves either backend.
            const char *sql =
                pg ? "SELECT data_type FROM information_schema.columns WHERE "
                     "table_schema = current_schema() AND table_name = ? AND column_name = ?"
                   : "SELECT type FROM pragma_table_info(?) WHERE name = ?";
            EXPECT_EQ(c.execute(sql, {table, column}).fetchone().value()[0].as_text(), type)
                << column;
        }
    });
    if (!postgres()) {
        EXPECT_TRUE(fs::exists(dir_.file("data/tenant_clinica-1.db")));
    } else {
        // With PostgreSQL configured no clinic file comes into existence.
        EXPECT_FALSE(fs::exists(dir_.file("data/tenant_clinica-1.db")));
    }
}

// Builds two tables with old columns and one row in each, runs init_db twice, then checks the
// columns and what the old rows hold in the new ones.
TEST_P(StoreTest, InitialisationAddsMissingColumnsToAnOlderDatabaseOnce) {
    // An older database: tables without the columns later versions added.
    const std::optional<std::string> dsn =
        postgres() ? std::optional<std::string>(schema_->dsn()) : std::nullopt;
    // Just the numbered key is written differently in the two engines. The rest of the table
    // definitions is shared.
    const std::string id = postgres() ? "id INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"
                                      : "id INTEGER PRIMARY KEY AUTOINCREMENT";
    // This has to come before any use of db_ that creates tables: the statements have no IF NOT
    // EXISTS and would fail on tables already there.
    db_backend::with_connection(config_->DATABASE_PATH, dsn, [&](CompatConnection &c) {
        // Lacks six columns of kHistoria: email, contacto_familiar, num_afiliado, obra_social,
        // estudios_path and es_solo_paciente.
        c.execute(
            "CREATE TABLE historia_clinica (" + id +
            ", nombre TEXT NOT NULL, fecha_nac TEXT, sexo TEXT, nro_id TEXT, contacto TEXT, "
            "direccion TEXT, motivo TEXT, historia_actual TEXT, antecedentes_personales TEXT, "
            "antecedentes_familiares TEXT, revision_sistemas TEXT, exploracion_fisica TEXT, "
            "resultados_pruebas TEXT, diagnostico TEXT, plan_tratamiento TEXT, evolucion TEXT, "
            "nacionalidad TEXT, profesion TEXT, estudios_complementarios TEXT, "
            "estado TEXT DEFAULT 'activo', fecha_registro TEXT NOT NULL, usuario TEXT NOT NULL)");
        c.execute(
            "CREATE TABLE turnos (" + id +
            ", paciente_nombre TEXT NOT NULL, fecha DATE NOT NULL, hora TIME NOT NULL, "
            "motivo TEXT, estado TEXT DEFAULT 'pendiente', tipo_consulta TEXT DEFAULT 'verde')");
        // A row must exist before the upgrade, because the values that added columns take in old
        // rows are checked at the end.
        c.execute("INSERT INTO turnos (paciente_nombre, fecha, hora) VALUES (?, ?, ?)",
                  {"Ana", "2024-05-02", "10:00"});
        c.execute("INSERT INTO historia_clinica (nombre, fecha_registro, usuario) VALUES (?, ?, ?)",
                  {"Ana", "2024-01-01 10:00:00", "dra"});
    });

    db_->init_db();
    db_->init_db(); // a second run finds everything in place
    db_->get_connection([&](CompatConnection &c) {
        const auto historia = columns_in_order(c, "historia_clinica");
        // Compared as sets, since the added columns stand at the end and not where a new table has
        // them.
        EXPECT_EQ(std::set<std::string>(historia.begin(), historia.end()),
                  std::set<std::string>(kHistoria.begin(), kHistoria.end()));
        const auto turnos = columns_in_order(c, "turnos");
        EXPECT_EQ(std::set<std::string>(turnos.begin(), turnos.end()),
                  std::set<std::string>(kTurnos.begin(), kTurnos.end()));
        // The older database had no such table, so it is created whole and its order can be
        // compared.
        EXPECT_EQ(columns_in_order(c, "auditoria_descargas"), kAuditoria);
        EXPECT_TRUE(index_names(c).count("idx_turnos_medico"));
    });
    const auto turno = db_->get_turnos()[0];
    // The old row has an empty string here, not null, so code that reads it as text keeps working.
    EXPECT_EQ(turno["created_by"], "");
    // An appointment booked before versions existed starts at 1, in no series, not missed.
    EXPECT_EQ(turno["version"], 1);
    EXPECT_TRUE(turno["serie_id"].is_null());
    EXPECT_TRUE(turno["ausente_at"].is_null());
    // A patient stored before this column existed counts as 0, not null.
    EXPECT_EQ(db_->get_paciente_info("Ana", "dra")["es_solo_paciente"], 0);
    // Still one patient after two runs, so the upgrade neither lost nor repeated the row.
    EXPECT_EQ(db_->get_all_pacientes("dra").size(), 1u);
}

OSTREVIA_STORE_BACKENDS(StoreTest);

// ---- choosing the database ------------------------------------------------------------------

class Tenancy : public ::testing::Test {
  protected:
    // No backend is configured, so db_ is the installation's own store on SQLite. Clinics get
    // stores of their own through clinica.
    void SetUp() override {
        config_ = testing::install_test_config(dir_.path(), {{"SECRET_KEY", "k"}});
        db_ = std::make_unique<Database>(*config_);
    }
    // The user is "dra" throughout, which is the name the tests list patients by.
    long long crear(const Database &db, const std::string &nombre) {
        return db.crear_paciente(testing::Json{{"nombre", nombre}, {"usuario", "dra"}});
    }
    long long crear(const std::string &nombre) { return crear(*db_, nombre); }
    // The store of a clinic whose records are its SQLite file.
    Database clinica(const std::string &id) const {
        // The path goes in, the connection string stays empty and the records are marked as
        // reachable. A new store is built on each call, so nothing carries over from one to the
        // next except the file.
        return Database(Registros{Database::clinic_file(config_->DATA_DIR, id), {}, true});
    }
    // Names the database files in the data folder, so a test can compare the exact set. Other
    // files that SQLite may keep beside a database, such as one ending in -wal, are left out.
    std::set<std::string> data_files() {
        std::set<std::string> out;
        // A missing folder means that no file was made. Without this check the directory iterator
        // would throw.
        if (!fs::exists(dir_.file("data")))
            return out;
        for (const auto &e : fs::directory_iterator(dir_.file("data"))) {
            const auto name = e.path().filename().string();
            // The length check keeps the subtraction from wrapping on short names, and passes over
            // a file called just ".db".
            if (name.size() > 3 && name.substr(name.size() - 3) == ".db")
                out.insert(name);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the folder is declared first to outlive the store
    // that has files in it.
    testing::TempDir dir_;
    std::shared_ptr<const Config> config_;
    std::unique_ptr<Database> db_;
};

TEST_F(Tenancy, EachClinicWorksInItsOwnFileAndTheInstallationInTheDefaultFile) {
    // A clinic whose id is "default" still gets a file of its own, tenant_default.db, apart from
    // the installation's default file.
    const Database ana = clinica("default");
    const Database beto = clinica("otra");
    crear(ana, "Paciente de Ana");
    crear(beto, "Paciente de Beto");
    EXPECT_EQ(beto.get_all_pacientes("dra").size(), 1u);
    EXPECT_EQ(beto.get_all_pacientes("dra")[0]["nombre"], "Paciente de Beto");
    EXPECT_EQ(data_files(), (std::set<std::string>{"tenant_default.db", "tenant_otra.db"}));
    // db_ has existed since SetUp but has not been used yet, so its file must not be there. This
    // has to be checked before the next call, which creates it.
    EXPECT_FALSE(fs::exists(config_->DATABASE_PATH));

    // Outside any clinic: the installation's default file.
    EXPECT_TRUE(db_->get_all_pacientes("dra").empty());
    EXPECT_TRUE(fs::exists(config_->DATABASE_PATH));
    // Reads the table directly, without the store's filter by user, so a record that strayed in
    // from Beto's clinic or the installation would be seen whoever owned it.
    const auto rows = ana.get_connection([](Database::Connection &c) {
        return c.execute("SELECT nombre FROM historia_clinica").fetchall();
    });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["nombre"].as_text(), "Paciente de Ana");
}

TEST_F(Tenancy, RecordsThisComputerCannotOpenOpenNoLocalFile) {
    // A clinic on PostgreSQL without its credentials: no call opens a file that would pass for
    // the clinic's database, whatever it asks for.
    const Database window(Registros{{}, {}, false});
    EXPECT_FALSE(window.registros().accesibles);
    // Building the store succeeds and the error comes with each call, for writing as well as
    // reading.
    EXPECT_THROW(crear(window, "Paciente perdido"), SinServidorError);
    EXPECT_THROW(window.get_all_pacientes("dra"), SinServidorError);
    EXPECT_THROW(window.get_turnos("2024-05-02", "2024-05-02", std::nullopt, ""), SinServidorError);
    EXPECT_THROW(window.get_turnos_estado("2024-05-02"), SinServidorError);
    // Looks for clinic files and for the installation's default file, since falling back to either
    // would show an empty database as if it were the clinic's.
    EXPECT_TRUE(data_files().empty());
    EXPECT_FALSE(fs::exists(config_->DATABASE_PATH));
    // A clinic whose records are its file keeps working on it.
    crear(clinica("sqlite1"), "Paciente local");
    EXPECT_EQ(data_files(), (std::set<std::string>{"tenant_sqlite1.db"}));
}

TEST_F(Tenancy, ClinicIdsNeverLeadOutsideTheDataFolder) {
    // Slashes, backslashes, dots, colons and blanks are dropped, while letters and digits of other
    // scripts, hyphens and underscores stay: ../../etc/passwd gives tenant_etcpasswd.db. An id of
    // dots alone leaves an empty middle part, tenant_.db.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"clinica-1", "tenant_clinica-1.db"},
        {"../x", "tenant_x.db"},
        {"../../etc/passwd", "tenant_etcpasswd.db"},
        {"..", "tenant_.db"},
        {"a/b\\c:d", "tenant_abcd.db"},
        {"Clínica Ñandú_2", "tenant_ClínicaÑandú_2.db"},
        {"診所٣", "tenant_診所٣.db"},
        {"x\xff\xfe/..", "tenant_x.db"}, // bytes that are not UTF-8 are dropped
    };
    for (const auto &[id, file] : cases) {
        EXPECT_EQ(fs::path(db_->clinic_file(id)).filename().string(), file) << id;
        // The work is empty on purpose: opening the connection is enough to create the file, so
        // the name is tested on disk and not just as a computed path.
        clinica(id).get_connection([](Database::Connection &) {});
        EXPECT_TRUE(fs::exists(dir_.file("data/" + file))) << id;
    }
    // Nothing but the data folder came into existence beside the configuration's own files.
    for (const auto &e : fs::recursive_directory_iterator(dir_.path())) {
        const auto rel = fs::relative(e.path(), dir_.path()).string();
        // rfind with position 0 tests for a prefix. Allowed are the folder itself, files in it
        // that start with tenant_, and top-level names that start with a dot.
        EXPECT_TRUE(rel == "data" || rel.rfind("data/tenant_", 0) == 0 || rel.rfind(".", 0) == 0)
            << rel;
    }
}

// A clinic file made by an earlier version gains the versions and the access log, with their
// indexes, at its first connection in this process.
TEST_F(Tenancy, AnOlderClinicFileGainsTheNewTablesAndIndexes) {
    // SQLite creates a missing file but not a missing folder, and the store has not run yet to
    // make one.
    fs::create_directories(dir_.file("data"));
    db_backend::with_connection(db_->clinic_file("vieja"), std::nullopt, [](CompatConnection &c) {
        // Just the one old table. The versions and the access log are absent, so finding them
        // below shows that the store added them.
        c.execute(
            "CREATE TABLE historia_clinica (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "nombre TEXT NOT NULL, fecha_nac TEXT, sexo TEXT, nro_id TEXT, contacto TEXT, "
            "direccion TEXT, motivo TEXT, historia_actual TEXT, antecedentes_personales TEXT, "
            "antecedentes_familiares TEXT, revision_sistemas TEXT, exploracion_fisica TEXT, "
            "resultados_pruebas TEXT, diagnostico TEXT, plan_tratamiento TEXT, evolucion TEXT, "
            "nacionalidad TEXT, profesion TEXT, estudios_complementarios TEXT, "
            "estado TEXT DEFAULT 'activo', fecha_registro TEXT NOT NULL, usuario TEXT NOT NULL)");
    });
    // No call to init_db: the connection itself has to bring the file up to date before the work
    // runs.
    clinica("vieja").get_connection([](CompatConnection &c) {
        EXPECT_EQ(columns_in_order(c, "historia_clinica_versiones"), kVersiones);
        EXPECT_EQ(columns_in_order(c, "auditoria_accesos"), kAccesos);
        const auto indexes = index_names(c);
        for (const auto &name : kRegistroIndexes)
            EXPECT_TRUE(indexes.count(name)) << name;
        const auto historia = columns_in_order(c, "historia_clinica");
        // One of the columns the old table lacked, which shows that existing tables are extended
        // and not just new ones created.
        EXPECT_NE(std::find(historia.begin(), historia.end(), "estudios_path"), historia.end());
    });
}

// The work runs as one transaction: an exception that leaves it undoes what it wrote and still
// reaches the caller.
TEST_F(Tenancy, AnErrorInsideTheCallersWorkLeavesNothing) {
    EXPECT_THROW(db_->get_connection([](Database::Connection &c) {
        c.execute("INSERT INTO turnos (paciente_nombre, fecha, hora, created_by) "
                  "VALUES ('x', '2024-01-01', '10:00', 'y')");
        // Thrown after the insert, so there is a written row to undo.
        throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    // An empty list, read through a later call, shows that the appointment was not kept.
    EXPECT_TRUE(db_->get_turnos().empty());
}

// The clinic's database on the PostgreSQL server that the session names, reached directly and
// through PgBouncer.
class ServerTenancy : public Tenancy, public ::testing::WithParamInterface<testing::Backend> {};

// The configuration from Tenancy names no server, so the connection string given to the store has
// to decide where the records go.
TEST_P(ServerTenancy, SessionDatabaseWinsAndAnOlderOneGetsColumnsAndIndexes) {
    // Stated here because the inherited SetUp works on SQLite alone and asks for no server.
    OSTREVIA_REQUIRE_POSTGRES();
    // Declared before the stores that use it, so it is destroyed after them.
    testing::PgSchema schema;
    // An older clinic database on the server: no added columns, no indexes.
    db_backend::with_connection(std::nullopt, schema.dsn(), [](CompatConnection &c) {
        // Only turnos exists beforehand. The patient table is missing, and storing a patient below
        // depends on the store creating it.
        c.execute(
            "CREATE TABLE turnos (id INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
            "paciente_nombre TEXT NOT NULL, fecha DATE NOT NULL, hora TIME NOT NULL, "
            "motivo TEXT, estado TEXT DEFAULT 'pendiente', tipo_consulta TEXT DEFAULT 'verde')");
        c.execute("INSERT INTO turnos (paciente_nombre, fecha, hora) VALUES ('Ana', '2024-05-02', "
                  "'10:00')");
    });
    // No file path, just the connection string. The first call below upgrades the old table before
    // it reads.
    const Database server(Registros{{}, schema.dsn(), true});
    {
        const auto turnos = server.get_turnos("2024-05-02", "2024-05-02", std::nullopt, "");
        ASSERT_EQ(turnos.size(), 1u);
        EXPECT_EQ(turnos[0]["created_by"], "");
        // Stored as 10:00, the value comes back with seconds because the column is of type TIME.
        EXPECT_EQ(turnos[0]["hora"], "10:00:00");
        crear(server, "En el servidor");
    }
    // Looks through a separate connection, outside the store, so the indexes and the patient must
    // really have been committed on the server.
    db_backend::with_connection(std::nullopt, schema.dsn(), [](CompatConnection &c) {
        const auto indexes = index_names(c);
        for (const auto &name : kSevenIndexes)
            EXPECT_TRUE(indexes.count(name)) << name;
        EXPECT_EQ(c.execute("SELECT COUNT(*) FROM historia_clinica").fetchone().value()[0].as_int(),
                  1);
    });
    // Nothing was written locally, although the configuration in force is the one for SQLite.
    EXPECT_TRUE(data_files().empty());
    // Another store on the same connection string reaches the same database.
    EXPECT_EQ(Database(Registros{{}, schema.dsn(), true}).get_turnos().size(), 1u);
    EXPECT_TRUE(data_files().empty());
}

// Lists its backends itself instead of using the shared macro, which would add SQLite, where there
// is no server to reach.
INSTANTIATE_TEST_SUITE_P(Backends, ServerTenancy,
                         ::testing::Values(testing::Backend::postgres, testing::Backend::pgbouncer),
                         testing::backend_name);

} // namespace
} // namespace ostrevia
