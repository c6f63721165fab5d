#include "accounts/tenant_registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/crypto_utils.hpp"
#include "db/db_backend.hpp"
#include "support/test_env.hpp"
#include "util/files.hpp"

namespace ostrevia {
namespace {

namespace tr = tenant_registry;
using db_backend::CompatConnection;
using Json = nlohmann::ordered_json;

constexpr const char *kDsn = "postgresql://clinica:clave-muy-secreta@db.example/norte";

class TenantRegistry : public ::testing::Test {
  protected:
    void SetUp() override {
        // The registry is SQLite whatever the clinical backend: a configured PostgreSQL server
        // that does not exist must not matter.
        config_ = testing::install_test_config(
            dir_.path(), {{"SECRET_KEY", "k"},
                          {"FERNET_KEY", key_},
                          {"DATABASE_BACKEND", "postgresql"},
                          {"POSTGRES_DSN", "postgresql://nadie@127.0.0.1:1/nada"}});
        crypto_utils::reset_cipher_for_tests();
    }
    void TearDown() override { crypto_utils::reset_cipher_for_tests(); }

    std::string path() const { return dir_.file(".rpi_registry.db"); }

    template <typename F> auto raw(F &&work) {
        return db_backend::with_driver(db_backend::open_sqlite(path()), std::forward<F>(work));
    }

    std::vector<db_backend::ResultRow> rows(const std::string &query) {
        return raw([&](CompatConnection &c) { return c.execute(query).fetchall(); });
    }

    // The bytes of the file and its write-ahead log, as anyone who copies them would see them.
    std::string file_bytes() const {
        std::string all;
        for (const char *suffix : {"", "-wal"}) {
            std::string part;
            if (util::read_file(path() + suffix, part))
                all += part;
        }
        return all;
    }

    testing::TempDir dir_;
    std::string key_ = Fernet::generate_key();
    std::shared_ptr<const Config> config_;
};

TEST_F(TenantRegistry, FirstUseCreatesTheFileOwnerOnlyWithItsTables) {
    EXPECT_EQ(tr::registry_path(), path());
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_FALSE(tr::obtener_rpi("x"));
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto columns = [&](const std::string &table) {
        std::vector<std::string> out;
        for (const auto &r : rows("PRAGMA table_info(" + table + ")"))
            out.push_back(r["name"].as_text());
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(columns("rpi_registry"),
              (V{"token", "clinica_id", "nombre", "nombre_visible", "medico_asignado", "dsn",
                 "vpn_ip", "updated_at", "wg_pubkey", "codigo_alta", "codigo_alta_vence",
                 "voz_activa", "voz_volumen"}));
    EXPECT_EQ(columns("staff_directory"),
              (V{"clinica_id", "username", "display_name", "consultorio", "updated_at", "role"}));
    EXPECT_EQ(columns("clinica_dsn"), (V{"clinica_id", "dsn", "updated_at"}));
    EXPECT_EQ(columns("backup_tokens"),
              (V{"clinica_id", "token", "kdf_salt", "clave_derivada", "updated_at"}));
}

TEST_F(TenantRegistry, RegistryFromBeforeTheRoleColumnGainsIt) {
    raw([](CompatConnection &c) {
        c.execute("CREATE TABLE staff_directory (clinica_id TEXT NOT NULL, username TEXT NOT NULL, "
                  "display_name TEXT, consultorio TEXT, updated_at TEXT DEFAULT CURRENT_TIMESTAMP, "
                  "PRIMARY KEY (clinica_id, username))");
        c.execute("INSERT INTO staff_directory (clinica_id, username, display_name) "
                  "VALUES ('norte', 'ana@x', 'Dra. Ana')");
    });
    ::chmod(path().c_str(), 0644);
    EXPECT_EQ(tr::obtener_staff("norte", "ana@x"),
              Json({{"display_name", "Dra. Ana"}, {"consultorio", nullptr}, {"role", nullptr}}));
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(tr::listar_medicos_clinica("norte").empty());
}

// The spoken call of a device's screen: off until turned on, kept by an edit of the entry and by
// a change of its token, and read with the feed's entry.
TEST_F(TenantRegistry, TheSpokenCallIsOffUntilTurnedOnAndStaysWithTheDevice) {
    tr::guardar_rpi("t1", "norte", "TV");
    auto e = tr::obtener_rpi("t1").value();
    EXPECT_EQ(e["voz_activa"], 0);
    EXPECT_EQ(e["voz_volumen"], 80);
    EXPECT_TRUE(tr::guardar_voz_rpi("t1", true, 40));
    EXPECT_FALSE(tr::guardar_voz_rpi("nadie", true, 40));
    tr::guardar_rpi("t1", "norte", "TV de la sala", "Sala");
    tr::cambiar_token("t1", "t2");
    e = tr::obtener_rpi_con_staff("t2").value()["rpi"];
    EXPECT_EQ(e["voz_activa"], 1);
    EXPECT_EQ(e["voz_volumen"], 40);
    EXPECT_EQ(e["nombre"], "TV de la sala");
    EXPECT_TRUE(tr::guardar_voz_rpi("t2", false, 100));
    EXPECT_EQ(tr::obtener_rpi("t2").value()["voz_activa"], 0);
}

TEST_F(TenantRegistry, GuardarRpiKeepsOrReplacesTheDsnAndNeverTouchesVpnIp) {
    const std::string hostile = "tok'); DROP TABLE rpi_registry; --";
    tr::guardar_rpi(hostile, "norte", "TV 1");
    auto e = tr::obtener_rpi(hostile);
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["token"], hostile);
    EXPECT_EQ((*e)["clinica_id"], "norte");
    EXPECT_EQ((*e)["nombre"], "TV 1");
    EXPECT_TRUE((*e)["nombre_visible"].is_null());
    EXPECT_TRUE((*e)["dsn"].is_null());
    EXPECT_TRUE((*e)["vpn_ip"].is_null());
    EXPECT_EQ((*e)["updated_at"].get<std::string>().size(), 19u);
    for (const char *column : {"wg_pubkey", "codigo_alta", "codigo_alta_vence"})
        EXPECT_TRUE((*e)[column].is_null());
    EXPECT_EQ(e->size(), 13u);

    tr::guardar_rpi(hostile, "norte", "TV 1", "Sala", "doc", kDsn);
    EXPECT_EQ(tr::obtener_rpi(hostile).value()["dsn"], kDsn);
    EXPECT_TRUE(tr::actualizar_vpn_ip(hostile, "10.8.0.7"));

    // Editing without a DSN keeps it, and the VPN address stays.
    tr::guardar_rpi(hostile, "sur", "TV 2", std::nullopt, std::nullopt, "");
    e = tr::obtener_rpi(hostile);
    EXPECT_EQ((*e)["clinica_id"], "sur");
    EXPECT_EQ((*e)["nombre"], "TV 2");
    EXPECT_TRUE((*e)["nombre_visible"].is_null());
    EXPECT_TRUE((*e)["medico_asignado"].is_null());
    EXPECT_EQ((*e)["dsn"], kDsn);
    EXPECT_EQ((*e)["vpn_ip"], "10.8.0.7");

    tr::guardar_rpi(hostile, "sur", "TV 2", std::nullopt, std::nullopt, "postgresql://otra");
    EXPECT_EQ(tr::obtener_rpi(hostile).value()["dsn"], "postgresql://otra");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM rpi_registry").at(0)[0].as_int(), 1);

    tr::eliminar_rpi_por_token(hostile);
    EXPECT_FALSE(tr::obtener_rpi(hostile));
    tr::eliminar_rpi_por_token(hostile); // nothing to delete: no error
}

TEST_F(TenantRegistry, VpnAddresses) {
    EXPECT_FALSE(tr::actualizar_vpn_ip("nadie", "10.8.0.2"));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM rpi_registry").at(0)[0].as_int(), 0);
    tr::guardar_rpi("a", "norte", "A");
    tr::guardar_rpi("b", "norte", "B");
    tr::guardar_rpi("c", "norte", "C");
    EXPECT_TRUE(tr::listar_vpn_ips().empty());
    tr::actualizar_vpn_ip("a", "10.8.0.2");
    tr::actualizar_vpn_ip("c", "10.8.0.3");
    auto ips = tr::listar_vpn_ips();
    std::sort(ips.begin(), ips.end());
    EXPECT_EQ(ips, (std::vector<std::string>{"10.8.0.2", "10.8.0.3"}));
}

TEST_F(TenantRegistry, RegistryFromBeforeTheEnrolmentColumnsGainsThem) {
    raw([](CompatConnection &c) {
        c.execute("CREATE TABLE rpi_registry (token TEXT PRIMARY KEY, clinica_id TEXT NOT NULL, "
                  "nombre TEXT, "
                  "nombre_visible TEXT, medico_asignado TEXT, dsn TEXT, vpn_ip TEXT, "
                  "updated_at TEXT DEFAULT CURRENT_TIMESTAMP)");
        c.execute("INSERT INTO rpi_registry (token, clinica_id, vpn_ip) VALUES ('viejo', 'norte', "
                  "'10.8.0.50')");
    });
    const auto e = tr::obtener_rpi("viejo").value();
    EXPECT_EQ(e["vpn_ip"], "10.8.0.50");
    EXPECT_TRUE(e["wg_pubkey"].is_null());
    EXPECT_TRUE(tr::guardar_codigo_alta("viejo", "d", 10));
}

TEST_F(TenantRegistry, EnrolmentCodesAndKeys) {
    tr::guardar_rpi("a", "norte", "A");
    tr::guardar_rpi("b", "norte", "B");
    EXPECT_FALSE(tr::guardar_codigo_alta("nadie", "d0", 100));
    EXPECT_TRUE(tr::guardar_codigo_alta("a", "d1", 100));
    // Valid while now is before the expiry; a new code replaces the old one.
    EXPECT_EQ(tr::obtener_rpi_por_codigo("d1", 99).value()["token"], "a");
    EXPECT_FALSE(tr::obtener_rpi_por_codigo("d1", 100));
    EXPECT_FALSE(tr::obtener_rpi_por_codigo("d2", 0));
    EXPECT_TRUE(tr::guardar_codigo_alta("a", "d2", 200));
    EXPECT_FALSE(tr::obtener_rpi_por_codigo("d1", 0));
    EXPECT_EQ(tr::obtener_rpi_por_codigo("d2", 0).value()["codigo_alta_vence"], 200);

    // The enrolment spends the code and keeps the key.
    EXPECT_FALSE(tr::token_por_clave("K"));
    EXPECT_TRUE(tr::registrar_alta_vpn("a", "10.8.0.50", "K"));
    EXPECT_FALSE(tr::obtener_rpi_por_codigo("d2", 0));
    auto e = tr::obtener_rpi("a").value();
    EXPECT_EQ(e["vpn_ip"], "10.8.0.50");
    EXPECT_EQ(e["wg_pubkey"], "K");
    EXPECT_TRUE(e["codigo_alta"].is_null());
    EXPECT_TRUE(e["codigo_alta_vence"].is_null());
    EXPECT_EQ(tr::token_por_clave("K"), "a");

    // A new token takes the enrolment along, replacing a stale entry of that token.
    tr::guardar_codigo_alta("a", "d3", 300);
    tr::cambiar_token("a", "b");
    EXPECT_FALSE(tr::obtener_rpi("a"));
    e = tr::obtener_rpi("b").value();
    EXPECT_EQ(e["nombre"], "A");
    EXPECT_EQ(e["wg_pubkey"], "K");
    EXPECT_EQ(e["codigo_alta"], "d3");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM rpi_registry").at(0)[0].as_int(), 1);
    tr::cambiar_token("nadie", "otro");
    EXPECT_FALSE(tr::obtener_rpi("otro"));

    // Released: address and key forgotten, the pending code left alone.
    EXPECT_TRUE(tr::liberar_vpn("b"));
    e = tr::obtener_rpi("b").value();
    EXPECT_TRUE(e["vpn_ip"].is_null());
    EXPECT_TRUE(e["wg_pubkey"].is_null());
    EXPECT_EQ(e["codigo_alta"], "d3");
    EXPECT_FALSE(tr::token_por_clave("K"));
    EXPECT_FALSE(tr::liberar_vpn("nadie"));

    tr::guardar_rpi("c", "sur", "C");
    EXPECT_TRUE(tr::registrar_alta_vpn("c", "10.8.0.51", "K2"));
    auto states = tr::listar_estado_vpn();
    std::sort(states.begin(), states.end(),
              [](const Json &x, const Json &y) { return x["token"] < y["token"]; });
    EXPECT_EQ(Json(states),
              Json::parse(R"([{"token":"b","vpn_ip":null,"codigo_alta_vence":300},)"
                          R"({"token":"c","vpn_ip":"10.8.0.51","codigo_alta_vence":null}])"));
}

TEST_F(TenantRegistry, ClinicDsnFollowsToTheClinicsDevices) {
    tr::guardar_rpi("t1", "norte", "A");
    tr::guardar_rpi("t2", "norte", "B", std::nullopt, std::nullopt, "postgresql://vieja");
    tr::guardar_rpi("t3", "sur", "C");

    // A sign-in without database credentials changes nothing.
    tr::actualizar_dsn_clinica("norte", std::nullopt);
    tr::actualizar_dsn_clinica("norte", "");
    tr::actualizar_dsn_clinica("", kDsn);
    EXPECT_TRUE(tr::listar_clinicas_dsn().empty());
    EXPECT_TRUE(tr::obtener_rpi("t1").value()["dsn"].is_null());
    EXPECT_EQ(tr::obtener_rpi("t2").value()["dsn"], "postgresql://vieja");

    tr::actualizar_dsn_clinica("norte", "postgresql://primera");
    tr::actualizar_dsn_clinica("norte", kDsn);
    EXPECT_EQ(tr::obtener_rpi("t1").value()["dsn"], kDsn);
    EXPECT_EQ(tr::obtener_rpi("t2").value()["dsn"], kDsn);
    EXPECT_TRUE(tr::obtener_rpi("t3").value()["dsn"].is_null());
    EXPECT_EQ(Json(tr::listar_clinicas_dsn()),
              Json::parse(std::string(R"([{"clinica_id":"norte","dsn":")") + kDsn + "\"}]"));
}

TEST_F(TenantRegistry, PlainTextDsnWrittenEarlierStillReads) {
    tr::guardar_rpi("t1", "norte", "A");
    raw([](CompatConnection &c) {
        c.execute("UPDATE rpi_registry SET dsn = ?", {"postgresql://en-claro"});
        c.execute("INSERT INTO clinica_dsn (clinica_id, dsn) VALUES (?, ?)",
                  {"norte", "postgresql://en-claro"});
        c.execute("INSERT INTO clinica_dsn (clinica_id, dsn) VALUES (?, NULL)", {"sur"});
    });
    EXPECT_EQ(tr::obtener_rpi("t1").value()["dsn"], "postgresql://en-claro");
    EXPECT_EQ(Json(tr::listar_clinicas_dsn()),
              Json::parse(R"([{"clinica_id":"norte","dsn":"postgresql://en-claro"}])"));
}

TEST_F(TenantRegistry, StaffEntries) {
    tr::guardar_staff("", "ana@x", "Ana");
    tr::guardar_staff("norte", "", "Ana");
    EXPECT_FALSE(tr::obtener_staff("", "ana@x"));
    EXPECT_FALSE(tr::obtener_staff("norte", ""));
    EXPECT_TRUE(tr::listar_medicos_clinica("").empty());
    // Empty keys do nothing at all, not even open the file.
    EXPECT_FALSE(std::filesystem::exists(path()));

    tr::guardar_staff("norte", "ana@x", "Dra. Ana", "C1", "medico");
    EXPECT_EQ(tr::obtener_staff("norte", "ana@x"),
              Json({{"display_name", "Dra. Ana"}, {"consultorio", "C1"}, {"role", "medico"}}));
    // Without a role the stored one stays; absent name and room are cleared.
    tr::guardar_staff("norte", "ana@x");
    EXPECT_EQ(tr::obtener_staff("norte", "ana@x"),
              Json({{"display_name", nullptr}, {"consultorio", nullptr}, {"role", "medico"}}));
    tr::guardar_staff("norte", "ana@x", "Ana", std::nullopt, "admin");
    EXPECT_EQ(tr::obtener_staff("norte", "ana@x").value()["role"], "admin");
    EXPECT_FALSE(tr::obtener_staff("sur", "ana@x"));
    EXPECT_FALSE(tr::obtener_staff("norte", "ANA@x"));
}

TEST_F(TenantRegistry, ListarMedicosClinica) {
    tr::guardar_staff("norte", "zeta@x", "Dr. Zeta", std::nullopt, "medico");
    tr::guardar_staff("norte", "beto@x", std::nullopt, std::nullopt, "medico");
    tr::guardar_staff("norte", "alma@x", "", std::nullopt, "medico");
    tr::guardar_staff("norte", "sec@x", "Secretaria", std::nullopt, "secretaria");
    tr::guardar_staff("norte", "sinrol@x", "Sin rol");
    tr::guardar_staff("norte", "jefe@x", "Jefe", std::nullopt, "Medico");
    tr::guardar_staff("sur", "otro@x", "Otro", std::nullopt, "medico");
    EXPECT_EQ(Json(tr::listar_medicos_clinica("norte")), Json::parse(R"([
        {"username":"alma@x","display_name":"alma@x"},
        {"username":"beto@x","display_name":"beto@x"},
        {"username":"zeta@x","display_name":"Dr. Zeta"}])"));
}

TEST_F(TenantRegistry, BackupCredentials) {
    EXPECT_FALSE(tr::obtener_backup_token("norte"));
    EXPECT_FALSE(tr::obtener_backup_token(""));
    tr::guardar_backup_token("", "tok", "sal", "clave");
    tr::guardar_backup_token("norte", "", "sal", "clave");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM backup_tokens").at(0)[0].as_int(), 0);

    const std::string salt = "AAECAwQFBgcICQoLDA0ODw==";
    tr::guardar_backup_token("norte", "token-de-subida-1", salt, "clave-derivada-1=");
    tr::guardar_backup_token("norte", "token-de-subida-2", salt, "clave-derivada-2=");
    const auto creds = tr::obtener_backup_token("norte");
    ASSERT_TRUE(creds);
    EXPECT_EQ((*creds)["clinica_id"], "norte");
    EXPECT_EQ((*creds)["token"], "token-de-subida-2");
    EXPECT_EQ((*creds)["kdf_salt"], salt);
    EXPECT_EQ((*creds)["clave_derivada"], "clave-derivada-2=");
    EXPECT_EQ((*creds)["updated_at"].get<std::string>().size(), 19u);
    EXPECT_EQ(rows("SELECT kdf_salt FROM backup_tokens").at(0)[0].as_text(), salt);

    tr::eliminar_backup_token("");
    EXPECT_TRUE(tr::obtener_backup_token("norte"));
    tr::eliminar_backup_token("norte");
    EXPECT_FALSE(tr::obtener_backup_token("norte"));
}

TEST_F(TenantRegistry, SecretsAreStoredOnlyAsTokens) {
    tr::guardar_rpi("t1", "norte", "A", std::nullopt, std::nullopt, kDsn);
    tr::actualizar_dsn_clinica("sur", "postgresql://u:otra-clave-secreta@h/sur");
    tr::guardar_backup_token("norte", "token-de-subida-secreto", "sal", "clave-derivada-secreta=");

    const Fernet key(key_);
    for (const auto &[query, clear] : std::vector<std::pair<std::string, std::string>>{
             {"SELECT dsn FROM rpi_registry", kDsn},
             {"SELECT dsn FROM clinica_dsn", "postgresql://u:otra-clave-secreta@h/sur"},
             {"SELECT token FROM backup_tokens", "token-de-subida-secreto"},
             {"SELECT clave_derivada FROM backup_tokens", "clave-derivada-secreta="}}) {
        const std::string stored = rows(query).at(0)[0].as_text();
        EXPECT_NE(stored, clear);
        EXPECT_EQ(key.decrypt(stored), clear) << query;
    }
    const std::string bytes = file_bytes();
    EXPECT_NE(bytes.find("norte"), std::string::npos); // the file was read
    for (const char *secret : {"clave-muy-secreta", "otra-clave-secreta", "token-de-subida-secreto",
                               "clave-derivada-secreta"}) {
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    }
}

TEST_F(TenantRegistry, DatabaseErrorsReachTheCaller) {
    tr::guardar_rpi("t1", "norte", "A");
    raw([](CompatConnection &c) { c.execute("DROP TABLE rpi_registry"); });
    EXPECT_THROW(tr::obtener_rpi("t1"), db_backend::DbError);
    EXPECT_THROW(tr::guardar_rpi("t1", "norte", "A"), db_backend::DbError);
}

} // namespace
} // namespace ostrevia
