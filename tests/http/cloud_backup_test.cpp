// The cloud upload against a scripted peer: what is sent, how each kind of reply is judged, and
// that no encrypted copy is left behind. (The real central server: tests/central/.)

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "accounts/tenant_registry.hpp"
#include "backups/backup_service.hpp"
#include "backups/cloud_backup.hpp"
#include "core/crypto_utils.hpp"
#include "core/settings.hpp"
#include "support/fake_peer.hpp"
#include "support/test_env.hpp"
#include "util/digest.hpp"

namespace fs = std::filesystem;

namespace ostrevia {
namespace {

using json = nlohmann::ordered_json;
using testing::PeerAnswer;

// A Fernet key (URL-safe base64 of 32 bytes).
const std::string kClave = Fernet::generate_key();

// Each test starts with a temporary folder, a scripted peer in the place of the central server and
// one backup file already on disk. A test scripts the peer's answer, stores or removes the
// clinic's token, calls the upload and then checks three things: the outcome returned, the
// requests the peer received and what is left in the backup folder.
class CloudBackupTest : public ::testing::Test {
  protected:
    void SetUp() override { configure(peer_.url()); }
    void TearDown() override { crypto_utils::reset_cipher_for_tests(); }

    // May be called again within a test to change the server: the folder and the Fernet key stay
    // the same, and the backup file is written afresh with the same content.
    void configure(const std::string &server) {
        config_ = testing::install_test_config(
            dir_.path(),
            {{"SECRET_KEY", "k"}, {"FERNET_KEY", fernet_key_}, {"LICENSE_SERVER_URL", server}});
        // Comes after the new settings are installed, so that the next cipher is built from their
        // key and not from an earlier test's.
        crypto_utils::reset_cipher_for_tests();
        // An ofstream does not create folders: without this the backup would silently not be
        // written.
        fs::create_directories(config_->BACKUP_DIR);
        // The tenant in this name does not decide whose upload it is: the first test sends this
        // same file for the clinic "clin 5/a".
        backup_ = config_->BACKUP_DIR + "/tenant_5_backup_2025-03-01_10-30-00.db";
        std::ofstream(backup_) << "contenido de la copia";
    }

    std::vector<std::string> backup_folder() const {
        std::vector<std::string> out;
        // Directory order is unspecified, which does no harm while the result is compared with a
        // list of one name.
        for (const auto &e : fs::directory_iterator(config_->BACKUP_DIR))
            out.push_back(e.path().filename().string());
        return out;
    }

    // Compares the whole listing, so a leftover of whatever name fails, and then the content, so
    // an upload that altered the original fails too.
    void expect_only_the_backup() {
        EXPECT_EQ(backup_folder(), std::vector<std::string>{fs::path(backup_).filename().string()});
        std::ifstream in(backup_);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(content, "contenido de la copia");
    }

    testing::TempDir dir_;
    testing::FakePeer peer_;
    // Made once per test, not in configure(), so that a second configure() keeps the key that
    // earlier stored data may depend on.
    std::string fernet_key_ = Fernet::generate_key();
    std::shared_ptr<const Config> config_;
    std::string backup_;
};

TEST_F(CloudBackupTest, SendsTheEncryptedFileWithItsDigest) {
    settings::set("cloud_backup_enabled", true);
    tenant_registry::guardar_backup_token("clin 5/a", "tok-subida", "c2FsdA==", kClave);
    // The tenant id must stay one path segment: the space becomes %20 and the slash %2F. A bare
    // slash would make two segments, and this scripted answer would not match.
    peer_.answer("POST", "/api/backups/clin%205%2Fa/upload",
                 {200, R"({"success": true})", "application/json", {}});

    const auto r =
        cloud_backup::subir_backup(cloud_backup::Destino::of(*config_), "clin 5/a", backup_);
    // An empty result means that no upload was tried, so this must stop the test before r is
    // dereferenced.
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->message, "");
    const auto requests = peer_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto &req = requests[0];
    EXPECT_EQ(req.header("authorization"), "Bearer tok-subida");
    ASSERT_EQ(req.parts.count("file"), 1u);
    ASSERT_EQ(req.parts.count("meta"), 1u);
    const auto &[filename, content] = req.parts.find("file")->second;
    EXPECT_EQ(filename, "tenant_5_backup_2025-03-01_10-30-00.db.enc");
    const json meta = json::parse(req.parts.find("meta")->second.second);
    // The digest is that of the bytes the peer received, the encrypted ones, so it can be checked
    // without the key.
    EXPECT_EQ(meta, json({{"sha256", util::sha256_hex(content)},
                          {"crypto_version", 1},
                          {"origen", "desktop"}}));
    // ordered_json keeps the members in the order they were sent, which makes the first key
    // something that can be checked.
    EXPECT_EQ(meta.begin().key(), "sha256");
    // The file opens with the key stored beside the clinic's token, not with the FERNET_KEY of the
    // settings. A failed decryption becomes an empty text and so a plain mismatch.
    EXPECT_EQ(Fernet(kClave).decrypt(content).value_or(""), "contenido de la copia");
    expect_only_the_backup();
}

TEST_F(CloudBackupTest, EveryFailureGivesItsMessageAndLeavesNoEncryptedFile) {
    // The first two flags set the local state, `message` is the expected outcome (none when no
    // upload is tried) and `sent` tells whether a request must reach the peer.
    struct Case {
        std::string name;
        bool enabled;
        bool credentials;
        std::optional<PeerAnswer> answer; // none: nothing listens
        std::optional<std::string> message;
        bool sent;
    };
    // A message in the JSON reply wins over the status, as in the 401 row; without readable JSON
    // the status is shown, even "HTTP 200". A 200 alone is therefore no success.
    const std::vector<Case> cases = {
        {"switched off", false, true,
         PeerAnswer{200, R"({"success": true})", "application/json", {}}, std::nullopt, false},
        {"no credentials", true, false,
         PeerAnswer{200, R"({"success": true})", "application/json", {}},
         "No hay credenciales de backup en la nube cacheadas -- iniciá sesión de nuevo.", false},
        {"500 that is not JSON", true, true, PeerAnswer{500, "<h1>caído</h1>", "text/html", {}},
         "Error del servidor de backups: HTTP 500", true},
        {"refused with a message", true, true,
         PeerAnswer{
             200, R"({"success": false, "message": "Cuota excedida"})", "application/json", {}},
         "Error del servidor de backups: Cuota excedida", true},
        {"401 with a message", true, true,
         PeerAnswer{401,
                    R"({"success": false, "message": "Token de backup inválido"})",
                    "application/json",
                    {}},
         "Error del servidor de backups: Token de backup inválido", true},
        {"200 that is not JSON", true, true, PeerAnswer{200, "ok", "text/plain", {}},
         "Error del servidor de backups: HTTP 200", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer for each case, so that the request count below starts from zero.
        testing::FakePeer peer;
        configure(peer.url());
        settings::set("cloud_backup_enabled", c.enabled);
        // The token of the previous case would otherwise still be stored, and the case without
        // credentials would find it.
        tenant_registry::eliminar_backup_token("5");
        if (c.credentials)
            tenant_registry::guardar_backup_token("5", "tok", "c2FsdA==", kClave);
        peer.answer("POST", "/api/backups/5/upload", *c.answer);
        const auto r =
            cloud_backup::subir_backup(cloud_backup::Destino::of(*config_), "5", backup_);
        // Switched off: nothing tried, so no outcome.
        EXPECT_EQ(r.has_value(), c.message.has_value());
        if (r) {
            EXPECT_FALSE(r->ok);
            EXPECT_EQ(r->message, *c.message);
        }
        EXPECT_EQ(peer.requests().size(), c.sent ? 1u : 0u);
        expect_only_the_backup();
    }

    // Nothing listening: the connection error.
    configure("http://127.0.0.1:1");
    settings::set("cloud_backup_enabled", true);
    tenant_registry::guardar_backup_token("5", "tok", "c2FsdA==", kClave);
    auto r = cloud_backup::subir_backup(cloud_backup::Destino::of(*config_), "5", backup_);
    ASSERT_TRUE(r && !r->ok);
    // Only the beginning is compared, since the rest describes the connection failure and may
    // vary.
    EXPECT_TRUE(r->message.starts_with("No se pudo conectar con el servidor de backups: "))
        << r->message;
    expect_only_the_backup();

    // A key that is not a Fernet key: the encryption fails.
    tenant_registry::guardar_backup_token("5", "tok", "c2FsdA==", "no-es-una-clave");
    // The unreachable server is still configured, so this message also shows that the encryption
    // comes before the connection: the other order would have given the connection error again.
    r = cloud_backup::subir_backup(cloud_backup::Destino::of(*config_), "5", backup_);
    ASSERT_TRUE(r && !r->ok);
    EXPECT_TRUE(r->message.starts_with("Error al cifrar/subir el backup: ")) << r->message;
    expect_only_the_backup();
}

TEST_F(CloudBackupTest, TheRunRecordsTheOutcomeInTheSettings) {
    // Removes the copy SetUp wrote, so that the folder holds only what the runs below produce.
    fs::remove(backup_);
    BackupService service(*config_);
    // A clinic's file: uploaded for clinic 5; the main database: for primary_clinica_id.
    { std::ofstream touch(config_->DATABASE_PATH); }
    fs::create_directories(config_->DATA_DIR + "/data");
    { std::ofstream touch(config_->DATA_DIR + "/data/tenant_5.db"); }
    // No token is stored for "principal" yet, so the main database's upload fails for lack of
    // credentials in the first run.
    settings::set("primary_clinica_id", "principal");
    settings::set("cloud_backup_enabled", true);
    tenant_registry::guardar_backup_token("5", "tok5", "c2FsdA==", kClave);
    peer_.answer("POST", "/api/backups/5/upload",
                 {500, R"({"success": false, "message": "Disco lleno"})", "application/json", {}});

    BackupRun run = service.ejecutar_backup_automatico();
    // Both local copies count although both uploads fail: a cloud failure is a warning, not a
    // failed backup.
    EXPECT_EQ(run.cantidad, 2);
    EXPECT_EQ(run.avisos,
              (std::vector<std::string>{
                  "No hay credenciales de backup en la nube cacheadas -- iniciá sesión de nuevo.",
                  "Error del servidor de backups: Disco lleno"}));
    EXPECT_EQ(settings::get("cloud_backup_last_status"), json("error"));
    // Of the two failures, the settings keep the later one, clinic 5's.
    EXPECT_EQ(settings::get("cloud_backup_last_error"),
              json("Error del servidor de backups: Disco lleno"));
    // 19 characters is the length of a date and time to the second, such as 2025-03-01 10:30:00.
    EXPECT_EQ(settings::get("cloud_backup_last_at")->get<std::string>().size(), 19u);

    tenant_registry::guardar_backup_token("principal", "tokp", "c2FsdA==", kClave);
    peer_.answer("POST", "/api/backups/principal/upload",
                 {200, R"({"success": true})", "application/json", {}});
    peer_.answer("POST", "/api/backups/5/upload",
                 {200, R"({"success": true})", "application/json", {}});
    // Backup names carry the time to the second, so a wait of more than one second gives the
    // second run names of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // new names
    run = service.ejecutar_backup_automatico();
    EXPECT_TRUE(run.avisos.empty()) << ::testing::PrintToString(run.avisos);
    EXPECT_EQ(settings::get("cloud_backup_last_status"), json("ok"));
    // A successful run clears the earlier error instead of leaving "Disco lleno" beside the status
    // "ok".
    EXPECT_EQ(settings::get("cloud_backup_last_error"), json(""));
    for (const auto &e : fs::directory_iterator(config_->BACKUP_DIR)) {
        EXPECT_NE(e.path().extension(), ".enc") << e.path();
    }

    // Switched off: nothing is sent and nothing recorded.
    settings::set("cloud_backup_last_status", "sin tocar");
    settings::set("cloud_backup_enabled", false);
    // Three by now: one from the first run, where "principal" had no token, and two from the
    // second.
    const auto sent = peer_.requests().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Both clinics still have tokens and scripted answers, so the switch alone is what keeps this
    // run from sending.
    EXPECT_TRUE(service.ejecutar_backup_automatico().avisos.empty());
    EXPECT_EQ(peer_.requests().size(), sent);
    EXPECT_EQ(settings::get("cloud_backup_last_status"), json("sin tocar"));
}

} // namespace
} // namespace ostrevia
