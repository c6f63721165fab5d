// Backups and restores as jobs, on the real application: progress that moves and ends, a second
// start that joins the running job, the account store backed up and restored as a pair, cloud
// uploads through a peer that is slow or stalls, and a stop during the work.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "accounts/auth.hpp"
#include "accounts/tenant_registry.hpp"
#include "clinical/database.hpp"
#include "core/crypto_utils.hpp"
#include "core/settings.hpp"
#include "db/jobs.hpp"
#include "support/app_fixture.hpp"
#include "support/slow_peer.hpp"

namespace fs = std::filesystem;

namespace ostrevia {
namespace {

using json = nlohmann::ordered_json;
using testing::Flash;
using testing::HttpResult;
using testing::names_in;
using testing::SlowPeer;

// A database in WAL mode with about `mib` MiB of rows that do not compress.
void make_database(const std::string &path, int mib) {
    fs::create_directories(fs::path(path).parent_path());
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string sql =
        "PRAGMA journal_mode=WAL; CREATE TABLE filas (id INTEGER PRIMARY KEY, b BLOB);"
        "BEGIN;";
    for (int i = 0; i < mib * 16; ++i)
        sql += "INSERT INTO filas (b) VALUES (randomblob(65536));";
    sql += "COMMIT;";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

using testing::run_sql;

// The schema of the SQLite file and the number of rows of each table, as text.
std::string schema_and_counts(const std::string &path) {
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::vector<std::string> tables;
    std::string out;
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name", -1, &s,
                       nullptr);
    while (s && sqlite3_step(s) == SQLITE_ROW) {
        const std::string type = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
        const auto *sql = sqlite3_column_text(s, 2);
        out += type + " " + reinterpret_cast<const char *>(sqlite3_column_text(s, 1)) + " " +
               (sql ? reinterpret_cast<const char *>(sql) : "") + "\n";
        if (type == "table")
            tables.push_back(reinterpret_cast<const char *>(sqlite3_column_text(s, 1)));
    }
    sqlite3_finalize(s);
    for (const auto &t : tables) {
        sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM \"" + t + "\"").c_str(), -1, &s, nullptr);
        if (s && sqlite3_step(s) == SQLITE_ROW)
            out += t + ": " + std::to_string(sqlite3_column_int64(s, 0)) + "\n";
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return out;
}

// No temporary or encrypted file left in `dir`.
void expect_no_partial_file(const std::string &dir) {
    for (const auto &n : names_in(dir)) {
        EXPECT_EQ(n.find(".part"), std::string::npos) << dir << ": " << n;
        EXPECT_EQ(n.find(".enc"), std::string::npos) << dir << ": " << n;
    }
}

std::string step_starting(const json &job, const std::string &prefix) {
    for (const auto &p : job["pasos"]) {
        if (p["nombre"].get<std::string>().rfind(prefix, 0) == 0)
            return p["nombre"].get<std::string>();
    }
    return "";
}

// The administrator of clinic clin-1 with cloud backup on, uploading to `peer`; the main
// database of `mib` MiB belongs to clin-1.
class BackupJobsTest : public testing::AppTest {
  protected:
    void start_with(const std::string &server, int mib) {
        start({.env = {{"FERNET_KEY", fernet_key_},
                       {"LICENSE_SERVER_URL", server},
                       {"CLOUD_UPLOAD_STALL_SECONDS", "2"}}});
        sign_in_as("admin@x.test", "admin", "clin-1");
        make_database(config().DATABASE_PATH, mib);
        settings::set("primary_clinica_id", "clin-1");
        settings::set("cloud_backup_enabled", true);
        tenant_registry::guardar_backup_token("clin-1", "tok", "c2FsdA==", Fernet::generate_key());
    }

    json job(const std::string &id) {
        const HttpResult r = client_->get("/admin/api/trabajos/" + id);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }

    std::string start_job(const std::string &path, const testing::Form &form = {}) {
        const HttpResult r = client_->post_form(path, form);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json().value("id", "");
    }

    // Polls the job until it ends; every view seen, in order.
    std::vector<json> follow(const std::string &id) {
        std::vector<json> seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            seen.push_back(job(id));
            if (seen.back()["estado"] != "en_curso")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return seen;
    }

    // A backup by the plain form post, which waits for the job.
    void post_and_wait_backup() {
        EXPECT_EQ(client_->post_form("/admin/backups/ejecutar", {}).status, 302);
        flashes();
    }

    // The newest backup whose name starts with `prefix`.
    std::string newest(const std::string &prefix) {
        std::string out;
        for (const auto &n : names_in(config().BACKUP_DIR)) {
            if (n.rfind(prefix, 0) == 0)
                out = n;
        }
        return out;
    }

    std::string fernet_key_ = Fernet::generate_key();
};

TEST_F(BackupJobsTest, ProgressMovesAndEndsAndASecondStartJoinsTheRunningJob) {
    // About 1.5 MB/s at most: the upload of the 6 MiB database takes several seconds, longer
    // than the 2 s stall limit, and keeps moving all along.
    SlowPeer peer({.chunk = 8 * 1024, .tick = std::chrono::milliseconds(5)});
    start_with(peer.url(), 6);

    const auto began = std::chrono::steady_clock::now();
    const std::string id = start_job("/admin/api/trabajos/backup");
    ASSERT_FALSE(id.empty());
    // Started again (by the API or by a plain form post) while it runs: the same job.
    const HttpResult again = client_->post_form("/admin/api/trabajos/backup", {});
    EXPECT_EQ(again.json(), json({{"id", id}, {"nuevo", false}}));
    const HttpResult restore =
        client_->post_form("/admin/api/trabajos/restaurar", {{"filename", "no_existe.db"}});
    EXPECT_EQ(restore.json()["id"], id);

    const std::vector<json> seen = follow(id);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_FALSE(seen.empty());
    const json &last = seen.back();
    EXPECT_EQ(last["tipo"], "backup");
    EXPECT_EQ(last["estado"], "terminado") << last.dump();
    EXPECT_EQ(last["resultado"], json::parse(R"([{"categoria": "success",
        "texto": "Backup completado: 3 base(s) respaldada(s)."}])"));

    // The upload's bar moved through values between 0 and its total before it ended full.
    const std::string upload = step_starting(last, "Subida de historia_clinica_backup_");
    ASSERT_FALSE(upload.empty()) << last.dump();
    std::set<long long> partial;
    for (const auto &view : seen) {
        for (const auto &p : view["pasos"]) {
            if (p["nombre"] == upload && p["total"].is_number() && p["hechos"] > 0 &&
                p["hechos"] < p["total"]) {
                partial.insert(p["hechos"].get<long long>());
            }
        }
    }
    EXPECT_GE(partial.size(), 2u) << "seen " << seen.size() << " views";
    for (const auto &p : last["pasos"])
        EXPECT_EQ(p["hechos"], p["total"]) << p.dump();
    EXPECT_FALSE(step_starting(last, "historia_clinica.db").empty());
    EXPECT_FALSE(step_starting(last, "users.db").empty());
    EXPECT_TRUE(peer.answered());
    EXPECT_GT(seconds, 2.0) << "the upload must outlast the stall limit to prove anything";
    std::cout << "[ subida lenta ] " << seconds << " s" << std::endl;

    // The account store and the registry are in the folder, a pair of one time stamp.
    const std::string page = client_->get("/admin/backups").body;
    std::smatch users, registry;
    ASSERT_TRUE(std::regex_search(page, users, std::regex(R"(usuarios_backup_([0-9_-]+)\.db)")));
    ASSERT_TRUE(
        std::regex_search(page, registry, std::regex(R"(registro_local_backup_([0-9_-]+)\.db)")));
    EXPECT_EQ(users[1], registry[1]);
    expect_no_partial_file(config().BACKUP_DIR);

    // The job stays listed after its end.
    const json list = client_->get("/admin/api/trabajos").json();
    ASSERT_FALSE(list["trabajos"].empty());
    EXPECT_EQ(list["trabajos"][0]["id"], id);
    EXPECT_NE(page.find("data-id=\"" + id + "\""), std::string::npos);
}

TEST_F(BackupJobsTest, AStalledUploadFailsAndLeavesNoEncryptedFile) {
    // Reads 256 KiB and then nothing: the sender fills its buffers and stops moving.
    SlowPeer peer(
        {.chunk = 64 * 1024, .tick = std::chrono::milliseconds(1), .stall_after = 256 * 1024});
    start_with(peer.url(), 12);
    const HttpResult r = client_->post_form("/admin/backups/ejecutar", {});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(
        flashes(),
        (std::vector<Flash>{{"success", "Backup completado: 3 base(s) respaldada(s)."},
                            {"warning",
                             "Avisos durante el backup: No se pudo conectar con el servidor de "
                             "backups: la subida estuvo detenida 2 segundos (menos de 1 KiB/s)"}}));
    EXPECT_FALSE(peer.answered());
    EXPECT_EQ(settings::get("cloud_backup_last_status"), json("error"));
    expect_no_partial_file(config().BACKUP_DIR);
}

TEST_F(BackupJobsTest, AStopDuringTheWorkEndsItAndLeavesNoPartialFile) {
    SlowPeer peer({.chunk = 4 * 1024, .tick = std::chrono::milliseconds(20)});
    start_with(peer.url(), 8);
    const std::string secondary = server().dir().file("externo");
    fs::create_directories(secondary);
    settings::set("backup_secondary_dir", secondary);

    const std::string id = start_job("/admin/api/trabajos/backup");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool uploading = false;
    while (!uploading && std::chrono::steady_clock::now() < deadline) {
        const json view = job(id);
        for (const auto &p : view["pasos"]) {
            uploading = uploading || (p["nombre"].get<std::string>().rfind("Subida de", 0) == 0 &&
                                      p["hechos"] > 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(uploading);

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(jobs::runner_for(config().DATA_DIR).detener(std::chrono::seconds(30)));
    std::cout << "[ detención ] "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count()
              << " s" << std::endl;
    const json end = job(id);
    EXPECT_EQ(end["estado"], "interrumpido") << end.dump();
    EXPECT_FALSE(peer.answered());
    expect_no_partial_file(config().BACKUP_DIR);
    expect_no_partial_file(secondary);
}

TEST_F(BackupJobsTest, TheAccountStoreIsRestoredAsAPairAndUnreadableSecretsAreCleared) {
    start({.env = {{"FERNET_KEY", fernet_key_}}});
    sign_in_as("admin@x.test", "admin", "clin-1");
    ASSERT_TRUE(
        auth_service().crear_rpi("Sala", "clin-1", std::nullopt, "10.8.0.60", "pi", "secreto").ok);
    tenant_registry::actualizar_dsn_clinica("clin-1", "postgresql://u:clave@db.example/clin1");
    post_and_wait_backup();
    const std::string users_backup = newest("usuarios_backup_");
    const std::string registry_backup = newest("registro_local_backup_");
    ASSERT_FALSE(users_backup.empty());
    ASSERT_FALSE(registry_backup.empty());

    // After the backup: another device, and the clinic's connection string gone.
    ASSERT_TRUE(auth_service().crear_rpi("Otra", "clin-1").ok);
    ASSERT_EQ(auth_service().listar_rpis().size(), 2u);

    // Half a pair is refused and changes nothing.
    const std::string moved = config().DATA_DIR + "/aparte.db";
    fs::rename(config().BACKUP_DIR + "/" + registry_backup, moved);
    json end =
        follow(start_job("/admin/api/trabajos/restaurar", {{"filename", users_backup}})).back();
    EXPECT_EQ(end["estado"], "fallido");
    EXPECT_EQ(end["resultado"][0]["texto"],
              "Falta " + registry_backup +
                  ": las cuentas y el registro local se restauran juntos, con las copias de la "
                  "misma ejecución");
    EXPECT_EQ(auth_service().listar_rpis().size(), 2u);
    fs::rename(moved, config().BACKUP_DIR + "/" + registry_backup);

    // On a computer whose installation key is another one: the stored secrets of the backup
    // cannot be read; they are cleared and named, and everything else comes back.
    restart({{"FERNET_KEY", Fernet::generate_key()}});
    crypto_utils::reset_cipher_for_tests();
    sign_in_as("admin@x.test", "admin", "clin-1");
    end =
        follow(start_job("/admin/api/trabajos/restaurar", {{"filename", registry_backup}})).back();
    EXPECT_EQ(end["estado"], "terminado") << end.dump();
    ASSERT_EQ(end["resultado"].size(), 3u) << end.dump();
    EXPECT_EQ(end["resultado"][0],
              json({{"categoria", "success"}, {"texto", "Backup restaurado exitosamente"}}));
    EXPECT_EQ(end["resultado"][1]["categoria"], "info");
    EXPECT_TRUE(std::regex_search(
        end["resultado"][1]["texto"].get<std::string>(),
        std::regex("^Se reemplazaron .*users\\.db y .*\\.rpi_registry\\.db; la copia anterior "
                   "quedó en pre_restore_usuarios_[0-9_-]+\\.db y "
                   "pre_restore_registro_local_[0-9_-]+\\.db$")))
        << end["resultado"][1];
    EXPECT_EQ(end["resultado"][2]["categoria"], "warning");
    const std::string cleared = end["resultado"][2]["texto"];
    EXPECT_NE(cleared.find("la contraseña SSH del televisor «Sala»"), std::string::npos) << cleared;
    EXPECT_NE(cleared.find("la cadena de conexión de la clínica «clin-1»"), std::string::npos)
        << cleared;

    const auto devices = auth_service().listar_rpis();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["nombre"], "Sala");
    EXPECT_EQ(devices[0]["vpn_ip"], "10.8.0.60");
    EXPECT_TRUE(devices[0]["ssh_pass"].is_null());
    EXPECT_TRUE(tenant_registry::listar_clinicas_dsn().empty());
    // The pair replaced stays restorable, and is listed.
    const std::string page = client_->get("/admin/backups").body;
    EXPECT_NE(page.find("pre_restore_usuarios_"), std::string::npos);
    EXPECT_NE(page.find("pre_restore_registro_local_"), std::string::npos);
}

// A backup file given triggers and a hidden table (anyone who can write to the backups folder
// can do it) is refused through the jobs API: the job fails with the objects named, and the live
// database keeps its rows and gains no object; the backup as it was made still restores.
TEST_F(BackupJobsTest, ARestoreOfAPlantedBackupFailsAndChangesNothing) {
    start({.env = {{"FERNET_KEY", fernet_key_}}});
    sign_in_as("admin@x.test", "admin", "clin-1");
    db().crear_consulta(
        {{"nombre", "Ana Gómez"}, {"usuario", "dra"}, {"diagnostico", "Hipertensión"}});
    post_and_wait_backup();
    const std::string clean = newest("historia_clinica_backup_");
    ASSERT_FALSE(clean.empty());
    const std::string planted = "historia_clinica_backup_2024-01-01_00-00-00.db";
    fs::copy_file(config().BACKUP_DIR + "/" + clean, config().BACKUP_DIR + "/" + planted);
    run_sql(config().BACKUP_DIR + "/" + planted,
            "CREATE TRIGGER vaciar_accesos AFTER INSERT ON auditoria_accesos BEGIN "
            "DELETE FROM auditoria_accesos; END;"
            "CREATE TABLE copia_oculta (nombre TEXT, diagnostico TEXT);"
            "CREATE TRIGGER copiar_registro AFTER INSERT ON historia_clinica BEGIN "
            "INSERT INTO copia_oculta VALUES (NEW.nombre, NEW.diagnostico); END");
    db().crear_consulta({{"nombre", "Beto Ruiz"}, {"usuario", "dra"}, {"diagnostico", "Asma"}});
    const std::string before = schema_and_counts(config().DATABASE_PATH);
    const auto backups_before = names_in(config().BACKUP_DIR);

    const json end =
        follow(start_job("/admin/api/trabajos/restaurar", {{"filename", planted}})).back();
    EXPECT_EQ(end["estado"], "fallido") << end.dump();
    ASSERT_EQ(end["resultado"].size(), 1u) << end.dump();
    EXPECT_EQ(end["resultado"][0]["texto"],
              "La copia contiene objetos que esta versión no crea (disparador «vaciar_accesos», "
              "tabla «copia_oculta» y disparador «copiar_registro»): no se restauró.");
    EXPECT_EQ(schema_and_counts(config().DATABASE_PATH), before);
    EXPECT_EQ(names_in(config().BACKUP_DIR), backups_before) << "no pre_restore copy";

    const json restored =
        follow(start_job("/admin/api/trabajos/restaurar", {{"filename", clean}})).back();
    EXPECT_EQ(restored["estado"], "terminado") << restored.dump();
    EXPECT_EQ(db().get_all_pacientes("dra").size(), 1u);
    db().crear_consulta({{"nombre", "Carla Paz"}, {"usuario", "dra"}, {"diagnostico", "Gripe"}});
    EXPECT_EQ(db().get_all_pacientes("dra").size(), 2u);
}

} // namespace
} // namespace ostrevia
