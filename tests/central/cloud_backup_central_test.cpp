// A backup run of the desktop application uploading to the real central account server: the
// upload token and key come from a real sign-in, and the stored file opens, with a key derived
// by an independent implementation from the password and the clinic's salt, to the local backup.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "accounts/tenant_registry.hpp"
#include "backups/backup_service.hpp"
#include "central_support.hpp"
#include "core/settings.hpp"
#include "support/app_fixture.hpp"

namespace fs = std::filesystem;

namespace ostrevia::testing {
namespace {

TEST(CloudBackupWithCentral, TheStoredUploadOpensToTheLocalBackup) {
    CentralFixture central;
    central.clinic("c1", "Clínica Uno");
    const std::string password = "clave admin/ñ 1";
    central.account("admin@uno.test", password, "admin", "c1");
    TestApp desktop({.env = {{"LICENSE_SERVER_URL", central.url()}}});
    const Config &config = desktop.config();
    HttpClient browser(desktop.port());
    const HttpResult signed_in = browser.post_form(
        "/iniciosesion", {{"username", "admin@uno.test"}, {"password", password}});
    ASSERT_EQ(signed_in.status, 302) << signed_in.body.substr(signed_in.body.find("flash"), 300);
    const auto credentials = tenant_registry::obtener_backup_token("c1");
    ASSERT_TRUE(credentials) << "el inicio de sesión no dejó credenciales de backup";
    const std::string salt = (*credentials)["kdf_salt"].get<std::string>();
    EXPECT_EQ(settings::get("primary_clinica_id"), nlohmann::ordered_json("c1"));

    // The main database, backed up for the clinic of the last sign-in.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(config.DATABASE_PATH.c_str(), &db), SQLITE_OK);
    sqlite3_exec(
        db,
        "CREATE TABLE IF NOT EXISTS prueba (x TEXT); INSERT INTO prueba VALUES ('datos clínicos');",
        nullptr, nullptr, nullptr);
    sqlite3_close(db);
    browser.post_form("/admin/backups/nube/configurar", {{"cloud_backup_enabled", "on"}});
    ASSERT_EQ(settings::get("cloud_backup_enabled"), nlohmann::ordered_json(true));

    // The main database, and the account store with the registry (kept locally only).
    const BackupRun run = backup_service().ejecutar_backup_automatico();
    EXPECT_EQ(run.cantidad, 3);
    EXPECT_TRUE(run.avisos.empty()) << ::testing::PrintToString(run.avisos);
    EXPECT_EQ(settings::get("cloud_backup_last_status"), nlohmann::ordered_json("ok"));
    std::vector<std::string> local;
    int files = 0;
    for (const auto &e : fs::directory_iterator(config.BACKUP_DIR)) {
        ++files;
        if (e.path().filename().string().starts_with("historia_clinica_backup_"))
            local.push_back(e.path().string());
    }
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(files, 3); // the backups, and no .enc beside them
    std::vector<std::string> stored;
    for (const auto &e : fs::directory_iterator(central.data_dir() + "/backups/c1"))
        stored.push_back(e.path().string());
    ASSERT_EQ(stored.size(), 1u);

    const std::string script =
        "import base64\n"
        "from cryptography.fernet import Fernet\n"
        "from cryptography.hazmat.primitives import hashes\n"
        "from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC\n"
        "kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=base64.urlsafe_b64decode('" +
        salt +
        "'), iterations=480000)\n"
        "key = base64.urlsafe_b64encode(kdf.derive('" +
        password +
        "'.encode('utf-8')))\n"
        "clear = Fernet(key).decrypt(open('" +
        stored[0] +
        "', 'rb').read())\n"
        "print(clear == open('" +
        local[0] + "', 'rb').read())\n";
    EXPECT_EQ(run_python(script), "True");
}

} // namespace
} // namespace ostrevia::testing
