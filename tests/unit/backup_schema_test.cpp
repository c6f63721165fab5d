// Restores of SQLite backups compare the backup's schema with the one this version makes, on real
// files through the backup service: a backup carrying someone else's triggers, tables, views,
// columns or indexes is refused with the objects named and changes nothing (not the live
// database, not the backups folder); a clean backup of this version and backups of earlier
// versions' schemas are restored and come back up to date.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "accounts/auth.hpp"
#include "accounts/tenant_registry.hpp"
#include "backups/backup_service.hpp"
#include "clinical/database.hpp"
#include "core/crypto_utils.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace ostrevia {
namespace {

using testing::names_in;

void run(const std::string &path, const std::string &sql) {
    testing::run_sql(path, sql);
}

int collect(void *out, int n, char **values, char **) {
    auto &text = *static_cast<std::string *>(out);
    for (int i = 0; i < n; ++i)
        text += std::string(values[i] ? values[i] : "NULL") + "|";
    text += "\n";
    return 0;
}

// Everything a database holds, as text: its schema and every row of every table.
std::string snapshot(const std::string &path) {
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string schema;
    sqlite3_exec(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name",
                 collect, &schema, nullptr);
    std::string tables;
    sqlite3_exec(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", collect,
                 &tables, nullptr);
    std::string rows;
    std::size_t start = 0;
    for (std::size_t end; (end = tables.find("|\n", start)) != std::string::npos; start = end + 2) {
        const std::string table = tables.substr(start, end - start);
        rows += table + ":\n";
        sqlite3_exec(db, ("SELECT * FROM \"" + table + "\" ORDER BY 1").c_str(), collect, &rows,
                     nullptr);
    }
    sqlite3_close(db);
    return schema + rows;
}

// The (type, name) of every object of the file's schema.
std::set<std::string> objects_of(const std::string &path) {
    std::string names;
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "SELECT type, name FROM sqlite_master", collect, &names, nullptr);
    sqlite3_close(db);
    std::set<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = names.find('\n', start)) != std::string::npos; start = end + 1)
        out.insert(names.substr(start, end - start));
    return out;
}

const std::string kRefused = "La copia contiene objetos que esta versión no crea (";
const std::string kNotRestored = "): no se restauró.";

class BackupSchemaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config_ = testing::install_test_config(
            dir_.path(), {{"SECRET_KEY", "k"}, {"FERNET_KEY", Fernet::generate_key()}});
        crypto_utils::reset_cipher_for_tests();
        service_ = std::make_unique<BackupService>(*config_);
        db_ = std::make_unique<Database>(*config_);
    }
    void TearDown() override { crypto_utils::reset_cipher_for_tests(); }

    // The main database in use (two doctors' patients, a consultation, a read in the access
    // log) and a backup of it; gives the backup's path.
    std::string live_database_and_backup() {
        db_->crear_paciente({{"nombre", "Beto Ruiz"}, {"usuario", "drb"}});
        db_->crear_consulta(
            {{"nombre", "Ana Gómez"}, {"usuario", "dra"}, {"diagnostico", "Hipertensión"}});
        db_->registrar_acceso("dra", "consulta", "Ana Gómez", "dra");
        db_->esperar_accesos();
        const auto item = service_->_copy_sqlite(config_->DATABASE_PATH, "historia_clinica_backup");
        EXPECT_TRUE(item.ok) << item.path_or_message;
        return item.path_or_message;
    }

    // A copy of `backup` in the backups folder under a name of day `day`, changed by `sql`;
    // gives its name.
    std::string variant(const std::string &backup, int day, const std::string &sql) {
        const std::string name = "historia_clinica_backup_2024-01-" +
                                 std::string(day < 10 ? "0" : "") + std::to_string(day) +
                                 "_00-00-00.db";
        fs::copy_file(backup, config_->BACKUP_DIR + "/" + name);
        if (!sql.empty())
            run(config_->BACKUP_DIR + "/" + name, sql);
        return name;
    }

    // This version's schema of a clinic database, made by the store's own code.
    std::set<std::string> current_objects() {
        const std::string reference = dir_.file("referencia.db");
        if (!fs::exists(reference))
            Database::preparar_archivo(reference);
        return objects_of(reference);
    }

    // Nothing of a restore's private copies is left in the data folder.
    void expect_no_private_copies() {
        for (const auto &n : names_in(config_->DATA_DIR))
            EXPECT_EQ(n.rfind(".restauracion", 0), std::string::npos) << n;
    }

    testing::TempDir dir_;
    std::shared_ptr<const Config> config_;
    std::unique_ptr<BackupService> service_;
    std::unique_ptr<Database> db_;
};

TEST_F(BackupSchemaTest, APlantedBackupIsRefusedWithItsObjectsNamedAndChangesNothing) {
    const std::string backup = live_database_and_backup();
    struct Case {
        std::string what, sql, objects;
    };
    const std::vector<Case> cases = {
        {"a trigger that empties the access log",
         "CREATE TRIGGER vaciar_accesos AFTER INSERT ON auditoria_accesos BEGIN "
         "DELETE FROM auditoria_accesos; END",
         "disparador «vaciar_accesos»"},
        {"a hidden table filled by a trigger with every new record's name and diagnosis",
         "CREATE TABLE copia_oculta (nombre TEXT, diagnostico TEXT); "
         "CREATE TRIGGER copiar_registro AFTER INSERT ON historia_clinica BEGIN "
         "INSERT INTO copia_oculta VALUES (NEW.nombre, NEW.diagnostico); END",
         "tabla «copia_oculta» y disparador «copiar_registro»"},
        {"one of our triggers with another body",
         "DROP TRIGGER pacientes_actuales_alta; CREATE TRIGGER pacientes_actuales_alta AFTER "
         "INSERT ON historia_clinica BEGIN DELETE FROM auditoria_accesos; END",
         "disparador «pacientes_actuales_alta»"},
        {"a view", "CREATE VIEW resumen AS SELECT nombre, diagnostico FROM historia_clinica",
         "vista «resumen»"},
        {"a column we do not make", "ALTER TABLE historia_clinica ADD COLUMN oculto TEXT",
         "tabla «historia_clinica»"},
        {"a table of ours with a check of its own",
         "DROP TABLE membrete; CREATE TABLE membrete (id INTEGER PRIMARY KEY, nombre_impreso "
         "TEXT CHECK (length(nombre_impreso) < 5), direccion TEXT, localidad TEXT, telefono "
         "TEXT, email TEXT, logo_digest TEXT, usuario TEXT NOT NULL, fecha TEXT NOT NULL)",
         "tabla «membrete»"},
        {"a column of ours of another type, and one with a collation of its own",
         "DROP TABLE datos_profesionales; CREATE TABLE datos_profesionales (usuario TEXT "
         "PRIMARY KEY, nombre_impreso BLOB, especialidad TEXT, matriculas TEXT, autor TEXT NOT "
         "NULL, fecha TEXT NOT NULL); DROP TABLE logos; CREATE TABLE logos (digest TEXT PRIMARY "
         "KEY COLLATE NOCASE, tipo TEXT NOT NULL, datos BLOB NOT NULL, fecha TEXT NOT NULL)",
         "tabla «datos_profesionales» y tabla «logos»"},
        {"an index of ours on an expression",
         "DROP INDEX idx_nombre; CREATE INDEX idx_nombre ON historia_clinica (lower(nombre))",
         "índice «idx_nombre»"},
        {"an index we do not make", "CREATE INDEX idx_extra ON turnos (motivo)",
         "índice «idx_extra»"},
        {"a trigger of ours on another table",
         "DROP TRIGGER pacientes_actuales_baja; CREATE TRIGGER pacientes_actuales_baja AFTER "
         "DELETE ON turnos BEGIN DELETE FROM historia_clinica; END",
         "disparador «pacientes_actuales_baja»"},
    };
    const std::string live_before = snapshot(config_->DATABASE_PATH);
    int day = 1;
    for (const auto &c : cases) {
        const std::string name = variant(backup, day++, c.sql);
        const auto backups_before = names_in(config_->BACKUP_DIR);
        const Result<void> r = service_->restaurar_backup(name);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.message, kRefused + c.objects + kNotRestored) << c.what;
        EXPECT_EQ(snapshot(config_->DATABASE_PATH), live_before) << c.what;
        EXPECT_EQ(names_in(config_->BACKUP_DIR), backups_before) << c.what << ": no pre_restore";
        expect_no_private_copies();
    }
    // The planted statements never ran: the live database's next writes are as before.
    db_->crear_consulta({{"nombre", "Ana Gómez"}, {"usuario", "dra"}, {"diagnostico", "Control"}});
    db_->registrar_acceso("dra", "consulta", "Ana Gómez", "dra");
    db_->esperar_accesos();
    EXPECT_EQ(objects_of(config_->DATABASE_PATH), current_objects());
    EXPECT_EQ(db_->get_consultas_paciente("Ana Gómez", "dra").size(), 2u);
}

TEST_F(BackupSchemaTest, ThisVersionsBackupAndEarlierVersionsSchemasAreRestored) {
    const std::string backup = live_database_and_backup();
    struct Case {
        std::string what, sql;
    };
    const std::vector<Case> cases = {
        {"this version's backup as made", ""},
        {"no table of current rows and no triggers (before it existed)",
         "DROP TRIGGER pacientes_actuales_alta; DROP TRIGGER pacientes_actuales_cambio; "
         "DROP TRIGGER pacientes_actuales_datos; DROP TRIGGER pacientes_actuales_baja; "
         "DROP TABLE pacientes_actuales"},
        {"the table of current rows naming only each patient's row",
         "DROP TRIGGER pacientes_actuales_alta; DROP TRIGGER pacientes_actuales_cambio; "
         "DROP TRIGGER pacientes_actuales_datos; DROP TRIGGER pacientes_actuales_baja; "
         "DROP TABLE pacientes_actuales; CREATE TABLE pacientes_actuales (usuario TEXT NOT "
         "NULL, nombre TEXT NOT NULL, registro_id INTEGER NOT NULL, PRIMARY KEY (usuario, "
         "nombre)); INSERT INTO pacientes_actuales SELECT usuario, nombre, id FROM "
         "historia_clinica"},
        {"the table of current rows of an earlier version with that version's triggers, which "
         "the schema code drops and makes again",
         "DROP TRIGGER pacientes_actuales_alta; DROP TRIGGER pacientes_actuales_cambio; "
         "DROP TRIGGER pacientes_actuales_datos; DROP TRIGGER pacientes_actuales_baja; "
         "DROP TABLE pacientes_actuales; CREATE TABLE pacientes_actuales (usuario TEXT NOT "
         "NULL, nombre TEXT NOT NULL, registro_id INTEGER NOT NULL, PRIMARY KEY (usuario, "
         "nombre)); INSERT INTO pacientes_actuales SELECT usuario, nombre, id FROM "
         "historia_clinica; CREATE TRIGGER pacientes_actuales_alta AFTER INSERT ON "
         "historia_clinica BEGIN DELETE FROM pacientes_actuales WHERE usuario = NEW.usuario AND "
         "nombre = NEW.nombre; INSERT INTO pacientes_actuales SELECT usuario, nombre, id FROM "
         "historia_clinica WHERE usuario = NEW.usuario AND nombre = NEW.nombre ORDER BY "
         "fecha_registro DESC, id DESC LIMIT 1; END; CREATE TRIGGER pacientes_actuales_baja "
         "AFTER DELETE ON historia_clinica BEGIN DELETE FROM pacientes_actuales WHERE usuario = "
         "OLD.usuario AND nombre = OLD.nombre; END"},
        {"the first-day index of an earlier version, which the schema code never replaces",
         "DROP INDEX idx_actuales_primera; CREATE INDEX idx_actuales_primera ON "
         "pacientes_actuales (primera_fecha)"},
        {"no documents, versions, access log or imports yet",
         "DROP TABLE documentos_emitidos; DROP TABLE historia_clinica_versiones; "
         "DROP TABLE auditoria_accesos; DROP TABLE importacion_filas; DROP TABLE importaciones"},
    };
    int day = 1;
    for (const auto &c : cases) {
        const std::string name = variant(backup, day++, c.sql);
        const Result<void> r = service_->restaurar_backup(name);
        ASSERT_TRUE(r.ok) << c.what << ": " << r.message;
        // Up to date at once, with the patients of the backup listed.
        EXPECT_EQ(objects_of(config_->DATABASE_PATH), current_objects()) << c.what;
        const auto pacientes = db_->get_all_pacientes(std::nullopt, true);
        ASSERT_EQ(pacientes.size(), 2u) << c.what;
        EXPECT_EQ(db_->get_consultas_paciente("Ana Gómez", "dra").size(), 1u) << c.what;
        expect_no_private_copies();
    }
}

// A file of the earliest schema the store knows: the record and appointments tables without the
// columns added since, nothing else.
TEST_F(BackupSchemaTest, ABackupOfTheEarliestSchemaComesBackWithEverythingAdded) {
    const std::string name = "historia_clinica_backup_2023-06-01_00-00-00.db";
    run(config_->BACKUP_DIR + "/" + name,
        "CREATE TABLE historia_clinica (id INTEGER PRIMARY KEY AUTOINCREMENT, nombre TEXT NOT "
        "NULL, fecha_nac TEXT, sexo TEXT, nro_id TEXT, contacto TEXT, direccion TEXT, motivo "
        "TEXT, historia_actual TEXT, antecedentes_personales TEXT, antecedentes_familiares "
        "TEXT, revision_sistemas TEXT, exploracion_fisica TEXT, resultados_pruebas TEXT, "
        "diagnostico TEXT, plan_tratamiento TEXT, evolucion TEXT, nacionalidad TEXT, profesion "
        "TEXT, estudios_complementarios TEXT, estado TEXT DEFAULT 'activo', fecha_registro TEXT "
        "NOT NULL, usuario TEXT NOT NULL);"
        "CREATE TABLE turnos (id INTEGER PRIMARY KEY AUTOINCREMENT, paciente_nombre TEXT NOT "
        "NULL, fecha DATE NOT NULL, hora TIME NOT NULL, motivo TEXT, estado TEXT DEFAULT "
        "'pendiente', tipo_consulta TEXT DEFAULT 'verde');"
        "INSERT INTO historia_clinica (nombre, diagnostico, fecha_registro, usuario) VALUES "
        "('Ana Gómez', 'Asma', '2023-05-01 10:00:00', 'dra');"
        "INSERT INTO turnos (paciente_nombre, fecha, hora) VALUES ('Ana Gómez', '2023-06-02', "
        "'10:00')");
    db_->crear_paciente({{"nombre", "Otro"}, {"usuario", "dra"}}); // the live database
    const Result<void> r = service_->restaurar_backup(name);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(objects_of(config_->DATABASE_PATH), current_objects());
    const auto pacientes = db_->get_all_pacientes("dra");
    ASSERT_EQ(pacientes.size(), 1u);
    EXPECT_EQ(pacientes[0]["nombre"], "Ana Gómez");
    const auto turnos = db_->get_turnos();
    ASSERT_EQ(turnos.size(), 1u);
    EXPECT_EQ(turnos[0]["version"], 1);
}

// The account store and the registry are checked as a pair, before either is touched.
TEST_F(BackupSchemaTest, APlantedAccountPairIsRefusedAndNeitherFileChanges) {
    AuthService::preparar_archivo(config_->USERS_DATABASE_PATH);
    tenant_registry::preparar_archivo(tenant_registry::registry_path());
    const BackupRun made = service_->ejecutar_backup_automatico();
    ASSERT_EQ(made.cantidad, 2) << ::testing::PrintToString(made.avisos);
    std::string users, registry;
    for (const auto &n : names_in(config_->BACKUP_DIR)) {
        if (n.rfind("usuarios_backup_", 0) == 0)
            users = n;
        if (n.rfind("registro_local_backup_", 0) == 0)
            registry = n;
    }
    ASSERT_FALSE(users.empty());
    ASSERT_FALSE(registry.empty());
    const std::string other = "2024-01-01_00-00-00.db";
    fs::copy_file(config_->BACKUP_DIR + "/" + users,
                  config_->BACKUP_DIR + "/usuarios_backup_" + other);
    fs::copy_file(config_->BACKUP_DIR + "/" + registry,
                  config_->BACKUP_DIR + "/registro_local_backup_" + other);
    run(config_->BACKUP_DIR + "/registro_local_backup_" + other,
        "CREATE TABLE robados (token TEXT); CREATE TRIGGER robar AFTER INSERT ON backup_tokens "
        "BEGIN INSERT INTO robados VALUES (NEW.token); END");
    run(config_->USERS_DATABASE_PATH, "INSERT INTO clinicas (id, nombre) VALUES ('c2', 'Dos')");

    const std::string users_before = snapshot(config_->USERS_DATABASE_PATH);
    const std::string registry_before = snapshot(tenant_registry::registry_path());
    const auto backups_before = names_in(config_->BACKUP_DIR);
    const Result<void> r = service_->restaurar_backup("usuarios_backup_" + other);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, kRefused + "tabla «robados» y disparador «robar»" + kNotRestored);
    EXPECT_EQ(snapshot(config_->USERS_DATABASE_PATH), users_before);
    EXPECT_EQ(snapshot(tenant_registry::registry_path()), registry_before);
    EXPECT_EQ(names_in(config_->BACKUP_DIR), backups_before);
    expect_no_private_copies();

    // The clean pair of the run restores.
    const Result<void> clean = service_->restaurar_backup(registry);
    ASSERT_TRUE(clean.ok) << clean.message;
    EXPECT_EQ(snapshot(config_->USERS_DATABASE_PATH).find("c2|Dos"), std::string::npos);
}

} // namespace
} // namespace ostrevia
