// The backup page and its form routes, on the real application.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "accounts/tenant_registry.hpp"
#include "backups/backup_routes.hpp"
#include "core/crypto_utils.hpp"
#include "core/settings.hpp"
#include "support/app_fixture.hpp"

namespace fs = std::filesystem;

namespace ostrevia {
namespace {

using json = nlohmann::ordered_json;
using testing::Flash;
using testing::HttpResult;

// Creates the parent folder first because sqlite3_open does not make missing directories. A failed
// ASSERT returns from this helper alone, so the calling test carries on. The path must not already
// hold a filas table: there is no IF NOT EXISTS, and a second call on the same file would fail.
void make_database(const std::string &path, int rows) {
    fs::create_directories(fs::path(path).parent_path());
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string sql = "PRAGMA journal_mode=WAL; CREATE TABLE filas (id INTEGER PRIMARY KEY);";
    // One statement per row, run in a single sqlite3_exec, so ids go from 1 to rows; zero rows
    // leaves an empty table, not a missing one.
    for (int i = 0; i < rows; ++i)
        sql += "INSERT INTO filas DEFAULT VALUES;";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Closing the last connection folds the write-ahead log into the main file. RestoreFromThePage
    // relies on this when it renames otra.db alone: rows still in a -wal file would be left
    // behind.
    sqlite3_close(db);
}

// A signed-in administrator of clinic clin-1 with a central server token, against a scripted
// central server; stored secrets under a key of the test.
class BackupPageTest : public testing::AppTest {
  protected:
    // The key is new for each test, so a secret stored by one test cannot be read back in another.
    void SetUp() override {
        start({.env = {{"FERNET_KEY", Fernet::generate_key()}}, .scripted_central = true});
        sign_in("admin", "clin-1");
    }

    // The address stays the same and only the role and clinic vary, so a test calls this again
    // halfway to change what the user may do. The tok-admin given here is what the central server
    // should later receive as the bearer token.
    void sign_in(const std::string &role, const std::string &clinica_id) {
        sign_in_as("admin@x.test", role, clinica_id, {{"license_token", "tok-admin"}});
    }

    // Posts a form, expects the redirect to the page, and gives the flashes it queued.
    std::vector<Flash> post(const std::string &path,
                            const std::vector<std::pair<std::string, std::string>> &form = {}) {
        // These are EXPECTs because an ASSERT cannot return from a function that has a value to
        // give. The helper fits only requests that redirect to the backup page; refused users are
        // tested through client_ directly.
        const HttpResult r = client_->post_form(path, form);
        EXPECT_EQ(r.status, 302) << path << " " << r.body;
        EXPECT_EQ(r.header("location"), "/admin/backups") << path;
        return flashes();
    }
};

TEST(BackupPageFormats, HumanSizes) {
    // Below 1024 the plain byte count is shown; from there on, one decimal with a Spanish comma.
    // 1536 / 1024 is 1.5, hence "1,5 KB", and 1288490189 / 1024³ rounds to 1.2, hence "1,2 GB".
    // 1023 and 1024 pin the change of unit.
    const std::vector<std::pair<long long, std::string>> cases = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1,0 KB"},
        {1536, "1,5 KB"},
        {20LL * 1024 * 1024, "20,0 MB"},
        {1288490189LL, "1,2 GB"},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(backup_routes::tamano_legible(bytes), text) << bytes;
}

TEST_F(BackupPageTest, PageListsBackupsWithLabelsDatesSizesAndRestoreForms) {
    fs::create_directories(config().BACKUP_DIR);
    const std::string db_name = "historia_clinica_backup_2025-03-01_10-30-00.db";
    const std::string sql_name = "postgres_backup_2025-03-02_10-30-00.sql";
    // The contents are picked for their length: 1536 bytes must be listed as "1,5 KB", and the
    // nine characters of the .sql file as "9 B".
    std::ofstream(config().BACKUP_DIR + "/" + db_name) << std::string(1536, 'x');
    std::ofstream(config().BACKUP_DIR + "/" + sql_name) << "SELECT 1;";
    // An encrypted copy beside the real one, which the page must not offer; the check below looks
    // for ".enc" anywhere in the body.
    std::ofstream(config().BACKUP_DIR + "/" + db_name + ".enc") << "cifrado";
    // tm_year counts from 1900 and tm_mon from 0, so 125, 2 and 4 mean 4 March 2025.
    std::tm local{};
    local.tm_year = 125;
    local.tm_mon = 2;
    local.tm_mday = 4;
    local.tm_hour = 9;
    local.tm_min = 5;
    // With -1, mktime works out daylight saving for itself, so the page shows 09:05 in whatever
    // time zone the test runs.
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    // Sets access and modification time alike. The day differs on purpose from the 1 March in the
    // file name, so the 04/03/2025 in the table shows that the date comes from the file's time and
    // not from its name.
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, (config().BACKUP_DIR + "/" + db_name).c_str(), times, 0);
    settings::set("cloud_backup_enabled", true);
    settings::set("cloud_backup_last_status", "error");
    settings::set("cloud_backup_last_at", "2025-03-04 09:05:33");
    // The angle brackets are there for the escaping check below: the page must print them as &lt;
    // and &gt;, since this text comes from another server.
    settings::set("cloud_backup_last_error", "Error del servidor de backups: <Disco lleno>");
    // This folder is never created, so the page has to show the stored path and also say that it
    // is not available now.
    settings::set("backup_secondary_dir", server().dir().file("no-esta"));

    const HttpResult r = client_->get("/admin/backups");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string &b = r.body;
    EXPECT_NE(b.find("<td>Backup de la base de datos</td>"), std::string::npos);
    EXPECT_NE(b.find("<td>Backup (Postgres)</td>"), std::string::npos);
    EXPECT_NE(b.find("<td>04/03/2025 09:05</td>"), std::string::npos);
    EXPECT_NE(b.find("<td>1,5 KB</td>"), std::string::npos);
    EXPECT_NE(b.find("<td>9 B</td>"), std::string::npos);
    EXPECT_EQ(b.find(".enc"), std::string::npos);
    EXPECT_NE(b.find("action=\"/admin/backups/" + db_name + "/restaurar\""), std::string::npos);
    EXPECT_NE(b.find("data-confirmar=\"¿Restaurar la copia " + db_name), std::string::npos);
    // The newest file first (the .sql file was written just now).
    EXPECT_LT(b.find(sql_name), b.find(db_name));
    EXPECT_NE(b.find("cada 30 minutos"), std::string::npos);
    EXPECT_NE(b.find("value=\"" + server().dir().file("no-esta") + "\""), std::string::npos);
    EXPECT_NE(b.find("no disponible ahora"), std::string::npos);
    EXPECT_NE(b.find("name=\"cloud_backup_enabled\" value=\"on\" checked"), std::string::npos);
    // The last upload was given the same minute as the file's time, so the two checks differ by
    // what surrounds the date: a table cell above, the separator dot here. The stored seconds, 33,
    // are dropped.
    EXPECT_NE(b.find("04/03/2025 09:05 ·"), std::string::npos);
    EXPECT_NE(b.find("Error del servidor de backups: &lt;Disco lleno&gt;"), std::string::npos);
    EXPECT_NE(b.find(">Backup ahora</button>"), std::string::npos);
    // The navigation entry leads here.
    EXPECT_NE(b.find("<a href=\"/admin/backups\" class=\"active\" aria-current=\"page\">Copias de "
                     "seguridad</a>"),
              std::string::npos);

    // A fresh installation: nothing set, nothing tried.
    fs::remove(server().dir().file("settings.json"));
    // 90 seconds must be shown as 1 minute, because the division by 60 drops the remainder.
    restart({{"BACKUP_INTERVAL", "90"}});
    sign_in("admin", "clin-1");
    const std::string fresh = client_->get("/admin/backups").body;
    EXPECT_NE(fresh.find("cada 1 minutos"), std::string::npos);
    EXPECT_NE(fresh.find("Sin copia secundaria."), std::string::npos);
    EXPECT_EQ(fresh.find("Destino actual"), std::string::npos);
    EXPECT_NE(fresh.find("<span class=\"muted\">nunca</span>"), std::string::npos);
    // Having never tried an upload is not a failure, so no error box may appear once the stored
    // "error" status is gone.
    EXPECT_EQ(fresh.find("flash-danger"), std::string::npos);
}

// The page's script draws the two lists again from their JSON when a job ends: the same rows the
// page draws, and the restore address and question of each backup.
TEST_F(BackupPageTest, ListsAsJsonCarryWhatThePageDraws) {
    fs::create_directories(config().BACKUP_DIR);
    const std::string db_name = "historia_clinica_backup_2025-03-01_10-30-00.db";
    std::ofstream(config().BACKUP_DIR + "/" + db_name) << std::string(1536, 'x');
    const json vacias = client_->get("/admin/api/backups/listas").json();
    ASSERT_EQ(vacias["backups"].size(), 1u) << vacias.dump();
    EXPECT_EQ(vacias["trabajos"], json::array());

    post("/admin/backups/ejecutar");
    const HttpResult r = client_->get("/admin/api/backups/listas", {{"X-Forwarded-Prefix", "/x"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const json listas = r.json();
    const std::string page = client_->get("/admin/backups").body;
    ASSERT_GE(listas["backups"].size(), 2u) << listas.dump();
    bool seeded = false;
    for (const auto &b : listas["backups"]) {
        const std::string name = b["filename"];
        EXPECT_NE(page.find("<span class=\"tag\">" + name + "</span>"), std::string::npos) << name;
        for (const char *campo : {"label", "date", "size_legible"})
            EXPECT_NE(page.find("<td>" + b[campo].get<std::string>() + "</td>"), std::string::npos)
                << campo;
        EXPECT_NE(page.find("action=\"" + b["url_restaurar"].get<std::string>() + "\""),
                  std::string::npos);
        EXPECT_NE(page.find("data-confirmar=\"" + b["confirmar"].get<std::string>() + "\""),
                  std::string::npos);
        EXPECT_EQ(b["url_restaurar"], "/admin/backups/" + name + "/restaurar");
        EXPECT_FALSE(b.contains("path")) << "no server path reaches the page";
        if (name == db_name) {
            seeded = true;
            EXPECT_EQ(b["size_legible"], "1,5 KB");
        }
    }
    EXPECT_TRUE(seeded);
    ASSERT_EQ(listas["trabajos"].size(), 1u);
    const json &trabajo = listas["trabajos"][0];
    EXPECT_EQ(trabajo["tipo_legible"], "Backup");
    EXPECT_EQ(trabajo["estado_legible"], "terminado");
    EXPECT_NE(page.find("<tr data-id=\"" + trabajo["id"].get<std::string>() + "\"><td>Backup</td>"),
              std::string::npos);
    // The page names the route to its script.
    EXPECT_NE(page.find("data-url-listas=\"/admin/api/backups/listas\""), std::string::npos);
}

TEST_F(BackupPageTest, OnlyAdministratorsReachThePage) {
    sign_in("medico", "clin-1");
    EXPECT_EQ(client_->get("/admin/backups").status, 403);
    EXPECT_EQ(client_->get("/admin/api/backups/listas").status, 403);
    EXPECT_EQ(client_->post_form("/admin/backups/ejecutar", {}).status, 403);
    client_->clear_cookies();
    for (const char *path : {"/admin/backups", "/admin/api/backups/listas"}) {
        const HttpResult anonimo = client_->get(path);
        EXPECT_EQ(anonimo.status, 302) << path;
        EXPECT_EQ(anonimo.header("location").rfind("/iniciosesion", 0), 0u) << path;
    }
    const HttpResult r = client_->post_form("/admin/backups/ejecutar", {});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/iniciosesion");
    EXPECT_FALSE(fs::exists(config().BACKUP_DIR) && !fs::is_empty(config().BACKUP_DIR));
}

TEST_F(BackupPageTest, SecondaryFolderIsStoredEvenWhenMissing) {
    // The space inside the name must survive, while the two on each side in the form below must be
    // trimmed; the stored value is then compared with the bare path.
    const std::string missing = server().dir().file("disco externo");
    EXPECT_EQ(
        post("/admin/backups/configurar", {{"secondary_dir", "  " + missing + "  "}}),
        (std::vector<Flash>{
            {"warning", "La carpeta \"" + missing +
                            "\" no existe o no es accesible ahora mismo. Se guardó igual -- si "
                            "es un disco externo, conectalo y probá \"Backup ahora\"."},
            {"success", "Destino de backup secundario actualizado"}}));
    EXPECT_EQ(settings::get("backup_secondary_dir"), json(missing));

    // Once the folder exists, the same form gives the success flash without the warning, so the
    // warning depends on the disk and not on the value having changed.
    fs::create_directories(missing);
    EXPECT_EQ(post("/admin/backups/configurar", {{"secondary_dir", missing}}),
              (std::vector<Flash>{{"success", "Destino de backup secundario actualizado"}}));
    // A field of spaces trims to nothing and means "no secondary copy". The setting is then stored
    // as an empty string, not removed.
    EXPECT_EQ(post("/admin/backups/configurar", {{"secondary_dir", "   "}}),
              (std::vector<Flash>{{"success", "Backup secundario desactivado"}}));
    EXPECT_EQ(settings::get("backup_secondary_dir"), json(""));
}

TEST_F(BackupPageTest, CloudSwitchAndRevocation) {
    // The page has this fragment only while the clinic has stored credentials. Looking for it
    // after each step shows their state apart from that of the switch.
    const std::string token_listo =
        "Credenciales de este dispositivo: <span class=\"ok\">listas</span>";
    EXPECT_EQ(post("/admin/backups/nube/configurar", {{"cloud_backup_enabled", "on"}}),
              (std::vector<Flash>{
                  {"warning", "Backup en la nube activado. Todavía no hay credenciales para este "
                              "dispositivo -- cerrá sesión y volvé a entrar para terminar de "
                              "activarlo."}}));
    // The switch is stored even without credentials; the warning tells the user what is still
    // needed, it does not refuse the change.
    EXPECT_EQ(settings::get("cloud_backup_enabled"), json(true));
    EXPECT_EQ(client_->get("/admin/backups").body.find(token_listo), std::string::npos);

    tenant_registry::guardar_backup_token("clin-1", "tok", "c2FsdA==", Fernet::generate_key());
    EXPECT_EQ(post("/admin/backups/nube/configurar", {{"cloud_backup_enabled", "on"}}),
              (std::vector<Flash>{{"success", "Backup en la nube activado."}}));
    EXPECT_NE(client_->get("/admin/backups").body.find(token_listo), std::string::npos);

    // Without the box: off; the cached credentials stay.
    EXPECT_EQ(post("/admin/backups/nube/configurar"),
              (std::vector<Flash>{{"success", "Backup en la nube desactivado."}}));
    EXPECT_EQ(settings::get("cloud_backup_enabled"), json(false));
    EXPECT_TRUE(tenant_registry::obtener_backup_token("clin-1"));
    // Switched on again so that the end of the test can show that revoking the credentials leaves
    // the switch as it was.
    post("/admin/backups/nube/configurar", {{"cloud_backup_enabled", "on"}});

    // The server refuses: the credentials stay.
    central().answer("POST", "/api/clinicas/clin-1/backup_token/revocar",
                     {403,
                      R"({"success": false, "message": "No tenés permisos sobre esa clínica"})",
                      "application/json",
                      {}});
    // The central server has to agree before the local credentials are dropped. Otherwise this
    // device would forget a token that the server still accepts.
    const auto refused = post("/admin/backups/nube/revocar");
    // An ASSERT, because the next lines index the first flash. The prefix and the server's message
    // are checked separately, leaving free whatever stands between them.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].first, "danger");
    EXPECT_TRUE(refused[0].second.starts_with("No se pudo revocar: ")) << refused[0].second;
    EXPECT_NE(refused[0].second.find("No tenés permisos sobre esa clínica"), std::string::npos);
    EXPECT_TRUE(tenant_registry::obtener_backup_token("clin-1"));

    // Scripts the same path again, so the next revocation gets this answer in place of the 403.
    central().answer("POST", "/api/clinicas/clin-1/backup_token/revocar",
                     {200,
                      R"({"success": true, "message": "Token de backup revocado"})",
                      "application/json",
                      {}});
    EXPECT_EQ(post("/admin/backups/nube/revocar"),
              (std::vector<Flash>{{"success", "Acceso de este dispositivo revocado."}}));
    // The revocation is signed with the administrator's session token, not with "tok", the backup
    // token being revoked.
    EXPECT_EQ(central().requests().back().header("authorization"), "Bearer tok-admin");
    EXPECT_FALSE(tenant_registry::obtener_backup_token("clin-1"));
    EXPECT_EQ(settings::get("cloud_backup_enabled"), json(true));
    EXPECT_EQ(client_->get("/admin/backups").body.find(token_listo), std::string::npos);

    // An administrator with no clinic in the session: there is nothing to revoke for, so the user
    // gets a message of its own.
    sign_in("admin", "");
    EXPECT_EQ(post("/admin/backups/nube/revocar"),
              (std::vector<Flash>{{"danger", "No se pudo determinar la clínica activa."}}));
}

TEST_F(BackupPageTest, ManualRunFlashesCountThenWarnings) {
    // Not even the account store (users.db and the local registry, backed up in every run).
    fs::remove(config().USERS_DATABASE_PATH);
    fs::remove(config().DATA_DIR + "/.rpi_registry.db");
    EXPECT_EQ(post("/admin/backups/ejecutar"),
              (std::vector<Flash>{{"warning", "No se encontró ninguna base para respaldar."}}));

    make_database(config().DATABASE_PATH, 1);
    make_database(config().DATA_DIR + "/data/tenant_5.db", 1);
    make_database(config().USERS_DATABASE_PATH, 1);
    // Short, so that the four warnings fit in one flash (longer ones are cut).
    const std::string missing = "/no-existe-ostrevia";
    // Guards the premise of the test. If the path existed, the secondary copies might succeed and
    // the four expected warnings would not come.
    ASSERT_FALSE(fs::exists(missing));
    settings::set("backup_secondary_dir", missing);
    // The main database, the clinic's, and the account store with the registry.
    const std::string aviso = "Destino secundario no disponible: " + missing;
    const auto run = post("/admin/backups/ejecutar");
    // A failed secondary copy does not spoil the local one: all four databases count as backed up,
    // and each adds its own warning, joined by "; ". The success comes first, the warnings second.
    EXPECT_EQ(run, (std::vector<Flash>{{"success", "Backup completado: 4 base(s) respaldada(s)."},
                                       {"warning", "Avisos durante el backup: " + aviso + "; " +
                                                       aviso + "; " + aviso + "; " + aviso}}))
        << (run.size() > 1 ? run[1].second : "");
    const std::string page = client_->get("/admin/backups").body;
    // The names carry the time of the run, so the patterns fix the stem and accept any digits,
    // dashes and underscores after it.
    EXPECT_TRUE(std::regex_search(page, std::regex("historia_clinica_backup_[0-9_-]+\\.db")));
    EXPECT_TRUE(std::regex_search(page, std::regex("tenant_5_backup_[0-9_-]+\\.db")));
}

TEST_F(BackupPageTest, RestoreFromThePage) {
    testing::make_clinic_database(config().DATABASE_PATH, 3);
    post("/admin/backups/ejecutar");
    std::string name;
    for (const auto &e : fs::directory_iterator(config().BACKUP_DIR)) {
        if (e.path().filename().string().starts_with("historia_clinica_backup_"))
            name = e.path().filename().string();
    }
    ASSERT_FALSE(name.empty());
    testing::make_clinic_database(config().DATA_DIR + "/otra.db", 7);
    fs::rename(config().DATA_DIR + "/otra.db", config().DATABASE_PATH);

    // The result, then what was replaced and where the former contents are.
    const auto restored = post("/admin/backups/" + name + "/restaurar");
    ASSERT_EQ(restored.size(), 2u) << ::testing::PrintToString(restored);
    EXPECT_EQ(restored[0], (Flash{"success", "Backup restaurado exitosamente"}));
    EXPECT_EQ(restored[1].first, "info");
    EXPECT_TRUE(restored[1].second.starts_with("Se reemplazó " + config().DATABASE_PATH +
                                               "; la copia anterior quedó en pre_restore_"))
        << restored[1].second;
    EXPECT_EQ(testing::audit_rows(config().DATABASE_PATH), 3);

    // Names with folder parts, escaped or not, go no further than the backup folder.
    for (const std::string &path :
         std::vector<std::string>{"/admin/backups/..%2Fhistoria_clinica.db/restaurar",
                                  "/admin/backups/sub/" + name + "/restaurar",
                                  "/admin/backups/no_existe.db/restaurar"}) {
        EXPECT_EQ(post(path), (std::vector<Flash>{{"danger", "Backup no encontrado"}})) << path;
    }
    EXPECT_EQ(testing::audit_rows(config().DATABASE_PATH), 3);
}

} // namespace
} // namespace ostrevia
