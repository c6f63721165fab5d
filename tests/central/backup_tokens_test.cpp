// Upload tokens of the central account server, on SQLite and on the real PostgreSQL server: issued
// to administrators only, one per clinic and installation, bound to the account that signed in,
// ending 90 days after that sign-in or when its password changes, revocable all at once for a
// clinic; and retention counted per clinic, with a ceiling of bytes per clinic.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "central_support.hpp"
#include "util/digest.hpp"

namespace ostrevia::testing {
namespace {

namespace fs = std::filesystem;

const std::string kPass = "clave-segura-1";
const std::int64_t kDay = 24 * 3600;
const std::string kInstA = "0123456789abcdef0123456789abcdef";
const std::string kInstB = "fedcba9876543210fedcba9876543210";

std::string meta_for(const std::string &content) {
    return json{{"sha256", util::sha256_hex(content)}, {"crypto_version", 1}, {"origen", "desktop"}}
        .dump();
}

// The contents of the backups stored for a clinic, sorted.
std::vector<std::string> stored_backups(const std::string &data_dir,
                                        const std::string &clinica_id) {
    std::vector<std::string> out;
    const fs::path folder = fs::path(data_dir) / "backups" / clinica_id;
    if (!fs::exists(folder))
        return out;
    for (const auto &e : fs::directory_iterator(folder))
        out.push_back(read_all(e.path().string()));
    std::sort(out.begin(), out.end());
    return out;
}

// Clinic "norte" (with a sibling "norte2" in its group) and clinic "sur" in another group; each
// with two administrators, a doctor and a secretary (norte2: one administrator and a doctor). Two
// backups are kept per clinic, and 1 MiB per clinic.
class BackupTokensTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        if (GetParam() != Backend::sqlite)
            OSTREVIA_REQUIRE_POSTGRES();
        auto env = storage_env(GetParam(), schema_);
        env["CENTRAL_BACKUPS_PER_CLINIC"] = "2";
        env["CENTRAL_BACKUP_MB_PER_CLINIC"] = "1";
        f_ = std::make_unique<CentralFixture>(env);
        f_->clinic("norte", "Clínica Norte");
        f_->clinic("sur", "Clínica Sur");
        for (const std::string c : {"norte", "sur"}) {
            f_->account("admin@" + c + ".test", kPass, "admin", c);
            f_->account("admin2@" + c + ".test", kPass, "admin", c);
            f_->account("medico@" + c + ".test", kPass, "medico", c);
            f_->account("secre@" + c + ".test", kPass, "secretaria", c);
        }
        // A second clinic of norte's group, made the way the administrator's desktop makes one.
        const json admin = f_->login("admin@norte.test", kPass);
        for (const auto &[email, role] :
             {std::pair{"medico@norte2.test", "medico"}, {"admin@norte2.test", "admin"}}) {
            ASSERT_EQ(f_->call("POST", "/api/clinicas/norte2/usuarios",
                               json{{"email", email}, {"password", kPass}, {"role", role}},
                               admin["api_token"])
                          .status,
                      200);
        }
    }

    // Signs in from a desktop that sends its installation id; gives the reply.
    json desktop(const std::string &email, const std::string &installation) {
        return f_->login(email, kPass, "ostrevia-desktop", installation);
    }

    int upload(const std::string &clinic, const json &session,
               const std::string &content = "copia cifrada") {
        return f_->upload(clinic, session["backup_token"], content, meta_for(content)).status;
    }

    // The number of backup records the central store keeps for the clinic.
    long long records(const std::string &clinic) {
        long long n = 0;
        f_->service().store().run([&](central::CompatConnection &c) {
            n = c.execute("SELECT COUNT(*) AS n FROM backups WHERE clinica_id = ?", {clinic})
                    .fetchone()
                    ->
                    operator[]("n")
                    .as_int();
        });
        return n;
    }

    std::unique_ptr<PgSchema> schema_;
    std::unique_ptr<CentralFixture> f_;
};

TEST_P(BackupTokensTest, EachInstallationOfAClinicKeepsItsOwnToken) {
    // Two desktops of one clinic, both sending the same hardware_id as every desktop does.
    const json a = desktop("admin@norte.test", kInstA);
    const json b = desktop("admin2@norte.test", kInstB);
    EXPECT_EQ(upload("norte", a), 200);
    EXPECT_EQ(upload("norte", b), 200);

    // Signing in again on A replaces A's token only, whichever administrator signs in.
    const json a2 = desktop("admin2@norte.test", kInstA);
    EXPECT_EQ(upload("norte", a), 401);
    EXPECT_EQ(upload("norte", a2), 200);
    EXPECT_EQ(upload("norte", b), 200);

    // A desktop that sends no installation id is known by its hardware_id: it replaces the token
    // of other such desktops, never an installation's.
    const json old1 = f_->login("admin@norte.test", kPass);
    const json old2 = f_->login("admin2@norte.test", kPass);
    EXPECT_EQ(upload("norte", old1), 401);
    EXPECT_EQ(upload("norte", old2), 200);
    EXPECT_EQ(upload("norte", a2), 200);
    EXPECT_EQ(upload("norte", b), 200);

    // The same installation id in another clinic is another token.
    const json sur = desktop("admin@sur.test", kInstA);
    EXPECT_EQ(upload("sur", sur), 200);
    EXPECT_EQ(upload("norte", a2), 200);

    // An administrator revoking from an installation takes that installation's token only.
    const json a3 = desktop("admin@norte.test", kInstA);
    ASSERT_EQ(
        f_->call("POST", "/api/clinicas/norte/backup_token/revocar", std::nullopt, a3["api_token"])
            .status,
        200);
    EXPECT_EQ(upload("norte", a3), 401);
    EXPECT_EQ(upload("norte", b), 200);
    EXPECT_EQ(upload("sur", sur), 200);
}

TEST_P(BackupTokensTest, MalformedInstallationIdsAreRefused) {
    for (const json &bad :
         {json(5), json(true), json(""), json("dos palabras"), json(std::string(201, 'a')),
          json::array({kInstA}), json("tab\there")}) {
        const auto r = f_->call("POST", "/api/auth/login",
                                json{{"email", "medico@norte.test"},
                                     {"password", kPass},
                                     {"hardware_id", "ostrevia-desktop"},
                                     {"installation_id", bad}});
        EXPECT_EQ(r.status, 400) << bad.dump();
        EXPECT_EQ(r.body["message"],
                  "El identificador de la instalación (installation_id) no es válido")
            << bad.dump();
        EXPECT_FALSE(r.body.contains("backup_token")) << bad.dump();
    }
    // null is the same as leaving the field out.
    const auto r = f_->call("POST", "/api/auth/login",
                            json{{"email", "admin@norte.test"},
                                 {"password", kPass},
                                 {"hardware_id", "ostrevia-desktop"},
                                 {"installation_id", nullptr}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(upload("norte", r.body), 200);
}

TEST_P(BackupTokensTest, TokenEndsWithItsAccount) {
    const std::string admin =
        f_->login("admin@norte.test", kPass, "ostrevia-desktop", kInstA)["api_token"];
    ASSERT_EQ(f_->call("POST", "/api/clinicas/norte/usuarios",
                       json{{"email", "jefa@norte.test"}, {"password", kPass}, {"role", "admin"}},
                       admin)
                  .status,
              200);
    const json jefa = desktop("jefa@norte.test", kInstB);
    const json admin2 = desktop("admin2@norte.test", "otra-pc");
    const json sur = desktop("admin2@sur.test", kInstB);

    // Deleted: her token stops uploading at once.
    ASSERT_EQ(
        f_->call("POST", "/api/usuarios/jefa%40norte.test/eliminar", std::nullopt, admin).status,
        200);
    EXPECT_EQ(upload("norte", jefa), 401);
    EXPECT_EQ(upload("norte", admin2), 200);
    EXPECT_EQ(upload("sur", sur), 200) << "the same installation id in another clinic is not hers";

    // Disabled: the token ends, and enabling the account again does not bring it back.
    ASSERT_EQ(f_->call("POST", "/api/usuarios/admin2%40norte.test/toggle_activo",
                       json{{"activo", false}}, admin)
                  .status,
              200);
    EXPECT_EQ(upload("norte", admin2), 401);
    ASSERT_EQ(f_->call("POST", "/api/usuarios/admin2%40norte.test/toggle_activo",
                       json{{"activo", true}}, admin)
                  .status,
              200);
    EXPECT_EQ(upload("norte", admin2), 401);
    EXPECT_EQ(upload("norte", desktop("admin2@norte.test", "otra-pc")), 200);

    // A changed password ends the account's upload tokens too: whoever took the old password
    // keeps no way to upload.
    const json before_change = desktop("admin2@norte.test", "otra-pc");
    ASSERT_EQ(f_->call("POST", "/api/usuarios/admin2%40norte.test/cambiar_password",
                       json{{"new_password", "clave-nueva-22"}}, admin)
                  .status,
              200);
    EXPECT_EQ(upload("norte", before_change), 401);
    EXPECT_EQ(upload("sur", sur), 200);
    const json after_change =
        f_->login("admin2@norte.test", "clave-nueva-22", "ostrevia-desktop", "otra-pc");
    EXPECT_EQ(upload("norte", after_change), 200);

    // An account disabled by other means than the API (here straight in the store) is checked
    // at every upload too.
    const json again = after_change;
    f_->service().store().run([](central::CompatConnection &c) {
        central::CentralStore::set_active(c, "admin2@norte.test", false);
    });
    EXPECT_EQ(upload("norte", again), 401);
}

TEST_P(BackupTokensTest, TokenExpiresNinetyDaysAfterTheSignInThatIssuedIt) {
    const json first = desktop("admin2@norte.test", kInstA);
    const json other = desktop("admin@norte.test", kInstB);
    f_->advance(60 * kDay);
    EXPECT_EQ(upload("norte", first), 200);                    // using it does not extend it
    const json renewed = desktop("admin2@norte.test", kInstB); // B signs in again 60 days later
    f_->advance(30 * kDay - 1);
    EXPECT_EQ(upload("norte", first), 200);
    f_->advance(1);
    const auto r = f_->upload("norte", first["backup_token"], "x", meta_for("x"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body["message"], "Token de backup inválido o revocado: iniciá sesión de nuevo");
    EXPECT_EQ(upload("norte", other), 401) << "replaced by B's later sign-in";
    EXPECT_EQ(upload("norte", renewed), 200);
    f_->advance(60 * kDay);
    EXPECT_EQ(upload("norte", renewed), 401);
    EXPECT_EQ(upload("norte", desktop("admin2@norte.test", kInstA)), 200);
}

TEST_P(BackupTokensTest, AdministratorRevokesEveryTokenOfAClinic) {
    const json n1 = desktop("admin@norte.test", kInstA);
    const json n2 = desktop("admin2@norte.test", kInstB);
    const json n3 = f_->login("admin2@norte.test", kPass); // a desktop without installation id
    const json n4 = desktop("admin@norte2.test", kInstA);
    const json s1 = desktop("admin@sur.test", kInstA);
    const std::string path = "/api/clinicas/norte/backup_tokens/revocar_todos";

    struct Case {
        std::string who; // whose API token; "" none
        std::string clinic;
        int status;
    };
    for (const auto &c : std::vector<Case>{{"", "norte", 401},
                                           {"medico@norte.test", "norte", 403},
                                           {"secre@norte.test", "norte", 403},
                                           {"admin@sur.test", "norte", 403},
                                           {"admin@norte.test", "sur", 403},
                                           {"admin@norte.test", "nadie", 403}}) {
        const std::string token =
            c.who.empty() ? "" : f_->login(c.who, kPass, "consulta")["api_token"];
        const auto r =
            f_->call("POST", "/api/clinicas/" + c.clinic + "/backup_tokens/revocar_todos",
                     std::nullopt, token);
        EXPECT_EQ(r.status, c.status) << c.who << " " << c.clinic;
        EXPECT_EQ(r.body["success"], false) << c.who;
        EXPECT_FALSE(r.body.value("message", "").empty()) << c.who;
    }
    for (const auto &[clinic, s] : std::vector<std::pair<std::string, json>>{
             {"norte", n1}, {"norte", n2}, {"norte", n3}, {"norte2", n4}, {"sur", s1}}) {
        EXPECT_EQ(upload(clinic, s), 200) << "nothing revoked by a refused call: " << clinic;
    }

    // The sign-ins of the table ("consulta") left a fourth token of norte.
    const auto r = f_->call("POST", path, std::nullopt, n1["api_token"]);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["revocados"], 4);
    EXPECT_EQ(r.body["message"], "Se revocaron 4 tokens de backup de la clínica norte");
    for (const json &s : {n1, n2, n3})
        EXPECT_EQ(upload("norte", s), 401);
    EXPECT_EQ(upload("norte2", n4), 200);
    EXPECT_EQ(upload("sur", s1), 200);

    // The administrator's session goes on; signing in again issues a working token.
    const auto none = f_->call("POST", path, std::nullopt, n1["api_token"]);
    ASSERT_EQ(none.status, 200);
    EXPECT_EQ(none.body["revocados"], 0);
    EXPECT_EQ(none.body["message"], "La clínica norte no tenía tokens de backup activos");
    EXPECT_EQ(upload("norte", desktop("admin2@norte.test", kInstB)), 200);

    // A clinic of the administrator's own group.
    const auto sibling = f_->call("POST", "/api/clinicas/norte2/backup_tokens/revocar_todos",
                                  std::nullopt, n1["api_token"]);
    ASSERT_EQ(sibling.status, 200) << sibling.body.dump();
    EXPECT_EQ(sibling.body["message"], "Se revocó 1 token de backup de la clínica norte2");
    EXPECT_EQ(upload("norte2", n4), 401);
}

// Retention counts per clinic: an administrator signing in under invented installation ids gets
// one upload token for each, and still the clinic keeps its two newest copies in all; another
// clinic's copies are not touched.
TEST_P(BackupTokensTest, RetentionCountsPerClinicWhateverTheInstallationIds) {
    const json sur = desktop("admin@sur.test", kInstA);
    ASSERT_EQ(upload("sur", sur, "S-1"), 200);
    ASSERT_EQ(upload("sur", sur, "S-2"), 200);
    const json a = desktop("admin@norte.test", kInstA);
    ASSERT_EQ(upload("norte", a, "A-1"), 200);
    ASSERT_EQ(upload("norte", a, "A-2"), 200);
    const std::vector<std::string> invented = {"1111111111111111aaaaaaaaaaaaaaaa",
                                               "2222222222222222bbbbbbbbbbbbbbbb"};
    int n = 0;
    for (const auto &id : invented) {
        const json s = desktop("admin@norte.test", id);
        ASSERT_TRUE(s.contains("backup_token")) << id;
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(upload("norte", s, "X-" + std::to_string(++n)), 200);
    }
    EXPECT_EQ(stored_backups(f_->data_dir(), "norte"), (std::vector<std::string>{"X-3", "X-4"}));
    // The newest copy always stays, whichever installation sends it.
    ASSERT_EQ(upload("norte", a, "A-3"), 200);
    EXPECT_EQ(stored_backups(f_->data_dir(), "norte"), (std::vector<std::string>{"A-3", "X-4"}));
    EXPECT_EQ(stored_backups(f_->data_dir(), "sur"), (std::vector<std::string>{"S-1", "S-2"}));

    EXPECT_EQ(records("norte"), 2) << "the records follow the files";
}

// Upload tokens go to administrators only: other roles, signing in under any installation ids
// they like, store nothing and replace nobody's token.
TEST_P(BackupTokensTest, OnlyAdministratorsReceiveUploadTokens) {
    const json a = desktop("admin@norte.test", kInstA);
    const auto tokens = [&] {
        long long n = 0;
        f_->service().store().run([&](central::CompatConnection &c) {
            n = c.execute("SELECT COUNT(*) AS n FROM tokens_backup WHERE clinica_id = 'norte'")
                    .fetchone()
                    ->
                    operator[]("n")
                    .as_int();
        });
        return n;
    };
    const long long before = tokens();
    for (const std::string who : {"secre@norte.test", "medico@norte.test"}) {
        for (const std::string &inst :
             {kInstA, kInstB, std::string("inventada-1"), std::string("inventada-2")}) {
            const json r = desktop(who, inst);
            EXPECT_FALSE(r.contains("backup_token")) << who << " " << inst;
            EXPECT_TRUE(r.contains("kdf_salt")) << who;
            EXPECT_TRUE(r.contains("api_token")) << who;
        }
    }
    EXPECT_EQ(tokens(), before);
    EXPECT_EQ(upload("norte", a), 200) << "the administrator's token of installation A stays";
    EXPECT_FALSE(a["backup_token"].get<std::string>().empty());
}

// Backups of a clinic take at most CENTRAL_BACKUP_MB_PER_CLINIC (1 MiB here) over all its
// installations: the clinic's oldest go first, the newest always stays, other clinics are not
// touched.
TEST_P(BackupTokensTest, StoredBytesPerClinicHaveACeiling) {
    const json a = desktop("admin@norte.test", kInstA);
    const json b = desktop("admin2@norte.test", kInstB);
    const json n2 = desktop("admin@norte2.test", kInstA);
    const auto big = [](const std::string &tag) { return tag + std::string(400 * 1024, '.'); };
    ASSERT_EQ(upload("norte2", n2, big("N2-1")), 200);
    ASSERT_EQ(upload("norte", a, big("A-1")), 200);
    ASSERT_EQ(upload("norte", b, big("B-1")), 200);
    EXPECT_EQ(stored_backups(f_->data_dir(), "norte"),
              (std::vector<std::string>{big("A-1"), big("B-1")}));
    ASSERT_EQ(upload("norte", a, big("A-2")), 200); // 1.2 MiB: A-1, the oldest, goes
    EXPECT_EQ(stored_backups(f_->data_dir(), "norte"),
              (std::vector<std::string>{big("A-2"), big("B-1")}));
    ASSERT_EQ(upload("norte", b, big("B-2")), 200);
    EXPECT_EQ(stored_backups(f_->data_dir(), "norte"),
              (std::vector<std::string>{big("A-2"), big("B-2")}));
    // One backup larger than the ceiling is kept alone.
    const std::string huge = "H" + std::string(1536 * 1024, '.');
    ASSERT_EQ(upload("norte", b, huge), 200);
    EXPECT_EQ(stored_backups(f_->data_dir(), "norte"), (std::vector<std::string>{huge}));
    EXPECT_EQ(stored_backups(f_->data_dir(), "norte2"), (std::vector<std::string>{big("N2-1")}));
    EXPECT_EQ(records("norte"), 1);
}

// A store written before upload tokens had an account and an end: its tables are migrated at
// start-up, and the tokens it holds keep working until 90 days after they were issued.
TEST_P(BackupTokensTest, TokensStoredBeforeTheChangeLastUntilTheyExpire) {
    const std::string legacy_token(64, 'c');
    const std::int64_t issued = f_->now() - 80 * kDay;
    f_->service().store().run([&](central::CompatConnection &c) {
        c.execute("DROP TABLE tokens_backup");
        c.execute("CREATE TABLE tokens_backup (clinica_id TEXT NOT NULL, hardware_id TEXT NOT NULL,"
                  " digest TEXT NOT NULL UNIQUE, emitido BIGINT NOT NULL, PRIMARY KEY (clinica_id, "
                  "hardware_id))");
        c.execute("INSERT INTO tokens_backup (clinica_id, hardware_id, digest, emitido) VALUES (?, "
                  "?, ?, ?)",
                  {"norte", "ostrevia-desktop", util::sha256_hex(legacy_token), issued});
    });
    f_->restart();

    const json legacy = {{"backup_token", legacy_token}};
    EXPECT_EQ(upload("norte", legacy), 200);
    const json fresh = desktop("admin2@norte.test", kInstA); // another installation leaves it alone
    EXPECT_EQ(upload("norte", fresh), 200);
    EXPECT_EQ(upload("norte", legacy), 200);
    f_->advance(10 * kDay - 1);
    EXPECT_EQ(upload("norte", legacy), 200);
    f_->advance(1);
    EXPECT_EQ(upload("norte", legacy), 401);
    EXPECT_EQ(upload("norte", fresh), 200);

    // Starting again on the migrated tables changes nothing.
    f_->restart();
    EXPECT_EQ(upload("norte", fresh), 200);
}

INSTANTIATE_TEST_SUITE_P(Storage, BackupTokensTest,
                         ::testing::Values(Backend::sqlite, Backend::postgres), backend_name);

TEST(BackupTokenSettingsTest, ShorterLifetimeFromTheSettings) {
    CentralFixture f(std::map<std::string, std::string>{{"CENTRAL_BACKUP_TOKEN_DAYS", "7"}});
    f.clinic("c", "C");
    f.account("m@c.test", kPass, "admin", "c");
    const json s = f.login("m@c.test", kPass, "ostrevia-desktop", kInstA);
    f.advance(7 * kDay - 1);
    EXPECT_EQ(f.upload("c", s["backup_token"], "x", meta_for("x")).status, 200);
    f.advance(1);
    EXPECT_EQ(f.upload("c", s["backup_token"], "x", meta_for("x")).status, 401);
}

TEST(BackupTokenSettingsTest, RetentionAndLifetimeSettings) {
    struct Case {
        std::map<std::string, std::string> env;
        int kept; // -1: the settings are refused
        std::int64_t days;
        long long clinic_mb = 20480;
    };
    const std::vector<Case> cases = {
        {{}, 30, 90},
        {{{"CENTRAL_BACKUP_MB_PER_CLINIC", "512"}}, 30, 90, 512},
        {{{"CENTRAL_BACKUP_MB_PER_CLINIC", "0"}}, -1, 0},
        {{{"CENTRAL_BACKUP_MB_PER_CLINIC", "mucho"}}, -1, 0},
        {{{"CENTRAL_BACKUPS_PER_INSTALLATION", "12"}}, 12, 90},
        {{{"CENTRAL_BACKUPS_PER_CLINIC", "7"}}, 7, 90},
        {{{"CENTRAL_BACKUPS_PER_INSTALLATION", "12"}, {"CENTRAL_BACKUPS_PER_CLINIC", "7"}}, 7, 90},
        {{{"CENTRAL_BACKUPS_PER_INSTALLATION", "0"}}, -1, 0},
        {{{"CENTRAL_BACKUPS_PER_CLINIC", "muchas"}}, -1, 0},
        {{{"CENTRAL_BACKUP_TOKEN_DAYS", "30"}}, 30, 30},
        {{{"CENTRAL_BACKUP_TOKEN_DAYS", "0"}}, -1, 0},
    };
    for (const auto &c : cases) {
        TempDir dir;
        std::string what;
        for (const auto &[k, v] : c.env)
            what += k + "=" + v + " ";
        try {
            const auto cfg = central::CentralConfig::load(dir.path(), Environment::from_map(c.env));
            EXPECT_EQ(cfg.backups_per_clinic, c.kept) << what;
            EXPECT_EQ(cfg.backup_token_lifetime.count(), c.days * kDay) << what;
            EXPECT_EQ(cfg.max_clinic_backup_bytes, c.clinic_mb * 1024 * 1024) << what;
        } catch (const ConfigError &e) {
            EXPECT_EQ(c.kept, -1) << what << e.what();
        }
    }
}

} // namespace
} // namespace ostrevia::testing
