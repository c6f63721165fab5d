// The clinics' registered servers on the central account server, on SQLite and on the real
// PostgreSQL server: only a registered, live installation of the clinic that proves itself with
// its secret receives the clinic's database credentials at sign-in.

#include <gtest/gtest.h>

#include "central_support.hpp"
#include "util/digest.hpp"

namespace ostrevia::testing {
namespace {

// Drives a central server through its HTTP routes and, for the operator's actions, through its
// service object, once for each storage backend. The tests register servers, keep the secret each
// registration answers with, and replay sign-ins or credential requests with right and wrong pairs
// of installation and secret. What decides an outcome is whether db_credentials appears in the
// answer, since a sign-in succeeds either way. Session tokens are shared through a cache in the
// fixture, but secrets stay in the tests: registering an installation again ends its earlier
// secret, so a test has to use the latest one.
const std::string kPass = "clave-segura-1";

// Clinic "norte" keeps its records in PostgreSQL; "sur" (another group) in SQLite files. Each has
// an administrator, a doctor and a secretary.
class RegisteredServersTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        // Checked before any storage or fixture is set up, because the parameter alone says
        // whether this run needs a PostgreSQL server.
        if (GetParam() != Backend::sqlite)
            OSTREVIA_REQUIRE_POSTGRES();
        auto env = storage_env(GetParam(), schema_);
        f_ = std::make_unique<CentralFixture>(env);
        // The values go by position: host, port, database, user, password. The database happens to
        // share the clinic's name, "norte", while the user is "pgc". kCredentials spells out the
        // same five values by key, so the two have to change together.
        f_->clinic(
            "norte", "Clínica Norte",
            central::DbCredentials{"db.norte.example", "5432", "norte", "pgc", "PgSecreta-123"});
        f_->clinic("sur", "Clínica Sur");
        for (const std::string c : {"norte", "sur"}) {
            f_->account("admin@" + c + ".test", kPass, "admin", c);
            f_->account("medico@" + c + ".test", kPass, "medico", c);
            f_->account("secre@" + c + ".test", kPass, "secretaria", c);
        }
    }

    // Signs in once per email and reuses the token afterwards. The reference points into the map,
    // so assigning to it fills the cache; an answer without a token leaves the entry empty and the
    // next call tries again. This sign-in goes through the fixture's own login, naming no
    // installation.
    std::string token(const std::string &email) {
        auto &t = tokens_[email];
        if (t.empty())
            t = f_->login(email, kPass).value("api_token", "");
        return t;
    }

    // A sign-in as the desktop sends it, naming an installation and a server secret when given.
    json sign_in(const std::string &email, const std::optional<std::string> &installation = {},
                 const std::optional<std::string> &secreto = {}) {
        // Optional fields are left out of the body when not given, so an absent secret and an
        // empty one are different requests; the case table below sends both.
        json body = {{"email", email}, {"password", kPass}, {"hardware_id", "ostrevia-desktop"}};
        if (installation)
            body["installation_id"] = *installation;
        if (secreto)
            body["servidor_secreto"] = *secreto;
        const auto r = f_->call("POST", "/api/auth/login", body);
        // Expected for every use of this helper, including wrong or revoked secrets: failing to
        // prove a server withholds the credentials but does not refuse the user.
        EXPECT_EQ(r.status, 200) << r.body.dump();
        return r.body;
    }

    // Returns the whole answer without checking it, so the caller decides what status to expect.
    // The server's name is fixed here and the list check in the revocation test compares against
    // it.
    ApiAnswer registrar(const std::string &clinica, const std::string &installation,
                        const std::string &as = "admin@norte.test") {
        return f_->call("POST", "/api/clinicas/" + clinica + "/servidores",
                        json{{"installation_id", installation}, {"nombre", "Servidor del frente"}},
                        token(as));
    }

    // Registers in "norte" and returns the new secret. Calling it again for the same installation
    // is how a test replaces a secret. A missing field reads as an empty string, so it shows up as
    // a failed length check instead of an exception.
    std::string secret_of(const std::string &installation) {
        const auto r = registrar("norte", installation);
        EXPECT_EQ(r.status, 200) << r.body.dump();
        EXPECT_EQ(r.body.value("secreto", "").size(), 64u);
        return r.body.value("secreto", "");
    }

    // Asks as the administrator of "norte", so it suits only clinics which that account may
    // manage.
    json servers_of(const std::string &clinica) {
        const auto r = f_->call("GET", "/api/clinicas/" + clinica + "/servidores", std::nullopt,
                                token("admin@norte.test"));
        EXPECT_EQ(r.status, 200) << r.body.dump();
        return r.body["servidores"];
    }

    // Declared before f_ because members are destroyed in reverse order: the fixture goes first,
    // and the schema it was configured with outlives it.
    std::unique_ptr<PgSchema> schema_;
    std::unique_ptr<CentralFixture> f_;
    std::map<std::string, std::string> tokens_;
};

// Compared as a whole object, so a missing, extra or renamed field fails as surely as a wrong
// value.
const json kCredentials = {{"user", "pgc"},
                           {"password", "PgSecreta-123"},
                           {"host", "db.norte.example"},
                           {"port", "5432"},
                           {"database", "norte"}};

TEST_P(RegisteredServersTest, NoSignInOutsideARegisteredServerCarriesCredentials) {
    const std::string secreto = secret_of("srv-norte");
    // A second live server of the same clinic, needed to show that a valid secret works only with
    // its own installation: "srv-otro" with the secret of "srv-norte" gets nothing.
    const std::string other = registrar("norte", "srv-otro").body.value("secreto", "");
    struct Case {
        std::string email;
        std::optional<std::string> installation, secreto;
        bool requiere_servidor;
    };
    const std::vector<Case> cases = {
        {"secre@norte.test", std::nullopt, std::nullopt, true},
        {"medico@norte.test", std::nullopt, std::nullopt, true},
        {"admin@norte.test", std::nullopt, std::nullopt, true},
        {"medico@norte.test", "escritorio-1", std::nullopt, true},
        // A secret without the installation it belongs to, or with another's.
        {"medico@norte.test", std::nullopt, secreto, true},
        {"medico@norte.test", "escritorio-1", secreto, true},
        {"medico@norte.test", "srv-otro", secreto, true},
        // The right secret but for its first character.
        {"secre@norte.test", "srv-norte", (secreto[0] == '0' ? "1" : "0") + secreto.substr(1),
         true},
        {"secre@norte.test", "srv-norte", "", true},
        // A clinic on SQLite has no database credentials and needs no server.
        {"medico@sur.test", "srv-norte", secreto, false},
        {"secre@sur.test", std::nullopt, std::nullopt, false},
    };
    for (const auto &c : cases) {
        const json r = sign_in(c.email, c.installation, c.secreto);
        const std::string what = c.email + " " + c.installation.value_or("-");
        EXPECT_EQ(r["success"], true) << what;
        EXPECT_FALSE(r.contains("db_credentials")) << what;
        // The flag follows the clinic, not what was sent: a doctor of "sur" gets false even when
        // naming "srv-norte" with its valid secret, because "sur" has no database credentials to
        // hand out.
        EXPECT_EQ(r["user_data"]["requiere_servidor"], c.requiere_servidor) << what;
        // Searching the serialized answer catches the password under any key or inside a message,
        // which the check on db_credentials alone would miss.
        EXPECT_EQ(r.dump().find("PgSecreta-123"), std::string::npos) << what;
    }
    // Each registered server with its own secret, whatever the role that signs in there.
    for (const auto &[installation, secret] :
         {std::pair{std::string("srv-norte"), secreto}, {std::string("srv-otro"), other}}) {
        for (const std::string email : {"secre@norte.test", "medico@norte.test"}) {
            const json r = sign_in(email, installation, secret);
            EXPECT_EQ(r["db_credentials"], kCredentials) << email << " " << installation;
            // The same users got true in the table above; once the credentials are in the answer
            // there is no server left to require.
            EXPECT_EQ(r["user_data"]["requiere_servidor"], false) << email;
        }
    }
}

TEST_P(RegisteredServersTest, RevokedOrReRegisteredSecretsStopWorking) {
    const std::string first = secret_of("srv-norte");
    // Has to come before the list is read: this is the sign-in that the ultimo_inicio check below
    // relies on.
    ASSERT_TRUE(sign_in("medico@norte.test", "srv-norte", first).contains("db_credentials"));
    // The list names the server, who registered it and its last sign-in.
    json list = servers_of("norte");
    // An assertion that stops the test, since the lines below index the first element.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["installation_id"], "srv-norte");
    EXPECT_EQ(list[0]["nombre"], "Servidor del frente");
    EXPECT_EQ(list[0]["registrado_por"], "admin@norte.test");
    EXPECT_FALSE(list[0]["registrado"].get<std::string>().empty());
    EXPECT_TRUE(list[0]["ultimo_inicio"].is_string());
    EXPECT_TRUE(list[0]["revocado"].is_null());
    // The secret is given out at registration only; the list must not repeat it under any field.
    EXPECT_EQ(list[0].dump().find(first), std::string::npos);

    // Registering again gives a new secret; the old one ends.
    const std::string second = secret_of("srv-norte");
    EXPECT_NE(second, first);
    // The sign-in itself still answers 200, as the helper checks; only the credentials are gone.
    EXPECT_FALSE(sign_in("medico@norte.test", "srv-norte", first).contains("db_credentials"));
    EXPECT_TRUE(sign_in("secre@norte.test", "srv-norte", second).contains("db_credentials"));

    // Revoked: no credentials any more, and the record says when it ended.
    const auto revoked = f_->call("POST", "/api/clinicas/norte/servidores/srv-norte/revocar",
                                  std::nullopt, token("admin@norte.test"));
    ASSERT_EQ(revoked.status, 200) << revoked.body.dump();
    for (const std::string email : {"secre@norte.test", "medico@norte.test"}) {
        const json r = sign_in(email, "srv-norte", second);
        EXPECT_FALSE(r.contains("db_credentials")) << email;
        EXPECT_EQ(r["user_data"]["requiere_servidor"], true) << email;
    }
    list = servers_of("norte");
    // Still one entry after two registrations and a revocation: registering again reuses the
    // installation's record, and revoking marks it instead of deleting it.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0]["revocado"].is_string());
    // Revoking is not repeatable: a server already revoked is answered like one that is not there.
    EXPECT_EQ(f_->call("POST", "/api/clinicas/norte/servidores/srv-norte/revocar", std::nullopt,
                       token("admin@norte.test"))
                  .status,
              404);
    // Only the digest of a secret is stored.
    f_->service().store().run([&](central::CompatConnection &c) {
        // The installation id alone is enough here because this test registers it for one clinic.
        const auto row = c.execute("SELECT secreto FROM servidores WHERE installation_id = ?",
                                   {std::string("srv-norte")})
                             .fetchone();
        ASSERT_TRUE(row.has_value());
        // The digest is that of the second secret: the new registration replaced the first one's,
        // and revoking left the column in place.
        EXPECT_EQ((*row)["secreto"].as_text(), util::sha256_hex(second));
    });
}

// A clinic switch asks for the new clinic's credentials: only a registered server of that clinic,
// with its secret, receives them, for any user of the clinic's group.
TEST_P(RegisteredServersTest, ClinicCredentialsGoOnlyToTheClinicsRegisteredServers) {
    const std::string secreto = secret_of("srv-norte");
    // A clinic of norte's group whose records are not in PostgreSQL.
    ASSERT_EQ(f_->call("POST", "/api/clinicas/norte-2/usuarios",
                       json{{"email", "doc@norte2.test"},
                            {"password", kPass},
                            {"role", "medico"},
                            {"notas", ""}},
                       token("admin@norte.test"))
                  .status,
              200);
    // Changes one character and keeps the length: a leading '0' becomes '1' and anything else
    // becomes '0', so the result differs whatever secret was drawn.
    const std::string wrong = (secreto[0] == '0' ? "1" : "0") + secreto.substr(1);
    struct Case {
        std::string as, clinica;
        std::optional<std::string> installation, secreto;
        int status;
        json credenciales; // on 200
    };
    // Three refusals are told apart. No token gives 401. A clinic outside the user's group gives
    // 404, the same as one that does not exist. A user of the group without a proven server gives
    // 403. Clinics without PostgreSQL answer 200 with null credentials and ask for no proof.
    const std::vector<Case> cases = {
        {"medico@norte.test", "norte", "srv-norte", secreto, 200, kCredentials},
        {"secre@norte.test", "norte", "srv-norte", secreto, 200, kCredentials},
        {"admin@norte.test", "norte", "srv-norte", secreto, 200, kCredentials},
        {"medico@norte.test", "norte", "srv-norte", wrong, 403, nullptr},
        {"medico@norte.test", "norte", "srv-norte", std::nullopt, 403, nullptr},
        {"medico@norte.test", "norte", "escritorio-1", secreto, 403, nullptr},
        {"medico@norte.test", "norte", std::nullopt, std::nullopt, 403, nullptr},
        {"admin@sur.test", "norte", "srv-norte", secreto, 404, nullptr},
        {"medico@sur.test", "no-existe", "srv-norte", secreto, 404, nullptr},
        {"", "norte", "srv-norte", secreto, 401, nullptr},
        {"medico@norte.test", "norte-2", std::nullopt, std::nullopt, 200, nullptr},
        {"medico@sur.test", "sur", std::nullopt, std::nullopt, 200, nullptr},
    };
    for (const auto &c : cases) {
        // Starts as an empty object because a default json value is null; the cases with neither
        // field then send {} as their body.
        json body = json::object();
        if (c.installation)
            body["installation_id"] = *c.installation;
        if (c.secreto)
            body["servidor_secreto"] = *c.secreto;
        const auto r = f_->call("POST", "/api/clinicas/" + c.clinica + "/credenciales", body,
                                c.as.empty() ? "" : token(c.as));
        const std::string what = c.as + " " + c.clinica + " " + c.installation.value_or("-");
        EXPECT_EQ(r.status, c.status) << what << " " << r.body.dump();
        if (c.status == 200) {
            EXPECT_EQ(r.body["db_credentials"], c.credenciales) << what;
        } else {
            EXPECT_EQ(r.body["success"], false) << what;
            EXPECT_EQ(r.body.dump().find("PgSecreta-123"), std::string::npos) << what;
        }
        if (c.status == 403) {
            // Tells the client that what is missing is a registered server, using the same flag as
            // the sign-in answer.
            EXPECT_EQ(r.body["requiere_servidor"], true) << what;
        }
    }
}

TEST_P(RegisteredServersTest, OnlyTheClinicGroupsAdministratorsManageItsServers) {
    const std::string secreto = secret_of("srv-norte");
    struct Case {
        std::string as; // "" for no token
        std::string method, path;
        std::optional<json> body;
        int status;
    };
    // Shared by the refused registrations. It is valid in itself, so what those cases test is the
    // caller and not the contents.
    const json body = {{"installation_id", "srv-intruso"}, {"nombre", "Intruso"}};
    // Unlike the credentials route, these routes answer an administrator of another group with 403
    // both for "norte" and for a clinic that does not exist. The 400 cases come from an entitled
    // administrator: an id with a space, a name of blanks only, and an array where an object is
    // expected.
    const std::vector<Case> cases = {
        {"secre@norte.test", "POST", "/api/clinicas/norte/servidores", body, 403},
        {"medico@norte.test", "POST", "/api/clinicas/norte/servidores", body, 403},
        {"admin@sur.test", "POST", "/api/clinicas/norte/servidores", body, 403},
        {"", "POST", "/api/clinicas/norte/servidores", body, 401},
        {"admin@sur.test", "POST", "/api/clinicas/no-existe/servidores", body, 403},
        {"secre@norte.test", "GET", "/api/clinicas/norte/servidores", std::nullopt, 403},
        {"admin@sur.test", "GET", "/api/clinicas/norte/servidores", std::nullopt, 403},
        {"medico@norte.test", "POST", "/api/clinicas/norte/servidores/srv-norte/revocar",
         std::nullopt, 403},
        {"admin@sur.test", "POST", "/api/clinicas/norte/servidores/srv-norte/revocar", std::nullopt,
         403},
        // An administrator of the group, with what the registration needs missing or wrong.
        {"admin@norte.test", "POST", "/api/clinicas/norte/servidores",
         json{{"installation_id", "srv 2"}, {"nombre", "Con espacio"}}, 400},
        {"admin@norte.test", "POST", "/api/clinicas/norte/servidores",
         json{{"installation_id", "srv-2"}, {"nombre", "  "}}, 400},
        {"admin@norte.test", "POST", "/api/clinicas/norte/servidores", json::array(), 400},
    };
    for (const auto &c : cases) {
        const auto r = f_->call(c.method, c.path, c.body, c.as.empty() ? "" : token(c.as));
        EXPECT_EQ(r.status, c.status) << c.as << " " << c.method << " " << c.path;
        EXPECT_EQ(r.body["success"], false) << c.as << " " << c.path;
        EXPECT_FALSE(r.body.contains("secreto")) << c.as << " " << c.path;
    }
    // Nothing of that changed the clinic's servers.
    const json list = servers_of("norte");
    // A count of one shows that neither "srv-intruso" nor "srv-2" was stored, and the next two
    // checks that the existing server was neither revoked nor given another secret.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0]["revocado"].is_null());
    EXPECT_TRUE(sign_in("medico@norte.test", "srv-norte", secreto).contains("db_credentials"));
    EXPECT_FALSE(sign_in("medico@norte.test", "srv-intruso").contains("db_credentials"));
}

TEST_P(RegisteredServersTest, TheOperatorRegistersRevokesAndReplacesCredentials) {
    auto &s = f_->service();
    // Calls the service directly, with no session or role involved; the result carries the secret
    // in value, which is read only after ok has been checked.
    const auto alta = s.alta_servidor("norte", "srv-operador", "Servidor central");
    ASSERT_TRUE(alta.ok) << alta.message;
    EXPECT_EQ(sign_in("secre@norte.test", "srv-operador", *alta.value)["db_credentials"],
              kCredentials);
    EXPECT_FALSE(s.alta_servidor("no-existe", "srv-x", "X").ok);
    EXPECT_FALSE(s.alta_servidor("norte", "srv x", "X").ok);

    // The clinic's password changed: the next server sign-in carries the new one.
    json nuevas = kCredentials;
    nuevas["password"] = "OtraClave-456";
    // Same positional order as in SetUp. The server is not registered again: its existing secret
    // must fetch the new password at the next sign-in.
    ASSERT_TRUE(s.cambiar_credenciales_db(
                     "norte", {"db.norte.example", "5432", "norte", "pgc", "OtraClave-456"})
                    .ok);
    EXPECT_EQ(sign_in("secre@norte.test", "srv-operador", *alta.value)["db_credentials"], nuevas);
    // Port and password are empty here, and the change is refused.
    EXPECT_FALSE(s.cambiar_credenciales_db("norte", {"h", "", "d", "u", ""}).ok);

    const auto lista = s.servidores("norte");
    ASSERT_TRUE(lista.ok);
    ASSERT_EQ(lista.value->size(), 1u);
    // A registration made through the service is recorded under this fixed name, where one made
    // over HTTP carries the administrator's email.
    EXPECT_EQ((*lista.value)[0].registrado_por, "operador");
    ASSERT_TRUE(s.baja_servidor("norte", "srv-operador").ok);
    // The second revocation fails, matching the 404 of the HTTP route.
    EXPECT_FALSE(s.baja_servidor("norte", "srv-operador").ok);
    EXPECT_FALSE(
        sign_in("secre@norte.test", "srv-operador", *alta.value).contains("db_credentials"));
}

// Runs every TEST_P above once per backend. The value reaches SetUp through GetParam, and
// backend_name supplies the suffix that tells the two runs apart in the test names.
INSTANTIATE_TEST_SUITE_P(Storage, RegisteredServersTest,
                         ::testing::Values(Backend::sqlite, Backend::postgres), backend_name);

} // namespace
} // namespace ostrevia::testing
