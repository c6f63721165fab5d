// The API of the central account server end to end over HTTP, on SQLite and on the real
// PostgreSQL server: sign-in, the authorisation of every call, tokens, uploads.

#include <gtest/gtest.h>

#include <filesystem>

#include "central_support.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"

namespace ostrevia::testing {
namespace {

namespace fs = std::filesystem;

// Gives each parameterised test a fresh server seeded with two clinic groups, then makes calls and
// compares statuses and JSON bodies. SetUp picks the storage from the test parameter and sets
// small limits that the tests later cross; token() signs an account in on first need and hands
// back the same session afterwards. Order inside a test matters, because sign-outs, password
// changes and deactivations are checked against tokens taken earlier. Some tests go past HTTP to
// the service object or its stored data for what a reply cannot show. The seeded accounts share
// this password, so any of them can be signed in by e-mail alone.
const std::string kPass = "clave-segura-1";

// The digest is computed from the argument, so meta_for(x) sent with other bytes is well-formed
// metadata whose digest does not match. The upload test uses that to reach the digest check on its
// own.
std::string meta_for(const std::string &content) {
    return json{{"sha256", util::sha256_hex(content)}, {"crypto_version", 1}, {"origen", "desktop"}}
        .dump();
}

// Two clinic groups: "norte" (with its PostgreSQL credentials) and "sur", each with an
// administrator, a doctor and a secretary; plus an inactive doctor in norte.
class CentralApiTest : public ::testing::TestWithParam<Backend> {
  protected:
    // Runs before each parameterised test on a new object, so accounts, tokens and clock changes
    // of one test do not reach the next.
    void SetUp() override {
        if (GetParam() != Backend::sqlite) {
            OSTREVIA_REQUIRE_POSTGRES();
        }
        // The settings must be complete before the fixture is built from them. storage_env also
        // gets schema_, which has to last as long as the service using that storage.
        auto env = storage_env(GetParam(), schema_);
        // In seconds. The expiry test relies on this number: 3000 s of idleness must pass and 3601
        // s must not.
        env["CENTRAL_TOKEN_LIFETIME"] = "3600";
        // The upload test sends 1024 * 1024 + 1 bytes to land one byte over this limit; raising it
        // would turn that expected 413 into an accepted upload.
        env["CENTRAL_MAX_BACKUP_MB"] = "1";
        env["CENTRAL_LATEST_VERSION"] = "1.4.0";
        env["CENTRAL_DOWNLOAD_URL"] = "https://descargas.ostrevia.example/1.4.0";
        f_ = std::make_unique<CentralFixture>(env);
        // The password holds "@", "/" and a space, characters that need escaping inside a
        // connection URL. The sign-in test expects them back unchanged.
        f_->clinic(
            "norte", "Clínica Norte",
            central::DbCredentials{"db.norte.example", "5433", "norte", "u_norte", "p@ss/ word"});
        // No credentials here, so sign-ins of this clinic must come back without a db_credentials
        // field.
        f_->clinic("sur", "Clínica Sur");
        for (const std::string c : {"norte", "sur"}) {
            f_->account("admin@" + c + ".test", kPass, "admin", c);
            f_->account("medico@" + c + ".test", kPass, "medico", c);
            f_->account("secre@" + c + ".test", kPass, "secretaria", c);
        }
        // Accounts are created active, so this one is switched off through the API, as an
        // administrator would do it. The call also leaves the norte administrator's token cached
        // for the test that follows.
        f_->account("baja@norte.test", kPass, "medico", "norte");
        ASSERT_EQ(f_->call("POST", "/api/usuarios/baja%40norte.test/toggle_activo",
                           json{{"activo", false}}, token("admin@norte.test"))
                      .status,
                  200);
    }
    // Signs in at the first call for an e-mail and returns that same token from then on, even
    // after the server has stopped accepting it. Tests that need a second session, or a new one
    // after a change, call f_->login instead.
    std::string token(const std::string &email) {
        // operator[] inserts an empty string for a new e-mail, and the reference writes the token
        // straight into the map. If the reply had no api_token the entry stays empty, and the next
        // call signs in again.
        auto &t = tokens_[email];
        if (t.empty())
            t = f_->login(email, kPass).value("api_token", "");
        return t;
    }
    // Members are destroyed in reverse order, so f_ goes before schema_. Swapping the two
    // declarations would destroy the schema object while the service still exists.
    std::unique_ptr<PgSchema> schema_;
    std::unique_ptr<CentralFixture> f_;
    std::map<std::string, std::string> tokens_;
};

// Follows one sign-in from a registered server field by field, then compares it with sign-ins of
// other accounts to tell apart what belongs to the clinic, the group and the single session.
TEST_P(CentralApiTest, SignInReplyCarriesWhatTheDesktopNeeds) {
    // The clinic's database credentials go to its registered servers only.
    const auto registered = f_->call("POST", "/api/clinicas/norte/servidores",
                                     json{{"installation_id", "srv-norte"}, {"nombre", "Servidor"}},
                                     token("admin@norte.test"));
    ASSERT_EQ(registered.status, 200) << registered.body.dump();
    // The installation_id goes with the secret its registration returned. The e-mail is typed in
    // mixed case and must still find the account; the reply is expected to carry it in lower case.
    const auto answer = f_->call("POST", "/api/auth/login",
                                 json{{"email", "Medico@Norte.test"},
                                      {"password", kPass},
                                      {"hardware_id", "ostrevia-desktop"},
                                      {"installation_id", "srv-norte"},
                                      {"servidor_secreto", registered.body["secreto"]}});
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    const json r = answer.body;
    EXPECT_EQ(r["user_data"]["requiere_servidor"], false);
    EXPECT_EQ(r["db_credentials"], (json{{"user", "u_norte"},
                                         {"password", "p@ss/ word"},
                                         {"host", "db.norte.example"},
                                         {"port", "5433"},
                                         {"database", "norte"}}));
    const json &u = r["user_data"];
    EXPECT_EQ(u["clinica_id"], "norte");
    EXPECT_EQ(u["email"], "medico@norte.test");
    EXPECT_EQ(u["role"], "medico");
    EXPECT_EQ(u["clinica_nombre"], "Clínica Norte");
    // These fields may have no value for an account, but the keys must be present, so only their
    // presence is checked.
    for (const char *key : {"display_name", "notas", "consultorio", "medico_asignado"})
        EXPECT_TRUE(u.contains(key)) << key;
    EXPECT_EQ(r["api_token"].get<std::string>().size(), 64u);
    EXPECT_FALSE(r.contains("backup_token")) << "upload tokens are for administrators";
    // The salt travels as base64url text, so its length is checked after decoding: 16 bytes, not
    // 16 characters.
    const auto salt = util::base64url_decode(r["kdf_salt"].get<std::string>());
    ASSERT_TRUE(salt.has_value());
    EXPECT_EQ(salt->size(), 16u);
    // The account's group and its clinics, for the desktop to bind itself to.
    EXPECT_FALSE(u["grupo_id"].get<std::string>().empty());
    EXPECT_EQ(u["clinicas"], (json::array({{{"id", "norte"}, {"nombre", "Clínica Norte"}}})));

    // The salt is the clinic's and stays; the upload token is new at every sign-in.
    const json admin = f_->login("admin@norte.test", kPass);
    // A second sign-in of the same account, to be set against the first: the salt must match and
    // the upload token must differ.
    const json again = f_->login("admin@norte.test", kPass);
    // The salt in r came from the doctor and this one from the administrator, so equality shows
    // that it depends on the clinic and not on the account.
    EXPECT_EQ(again["kdf_salt"], r["kdf_salt"]);
    EXPECT_EQ(admin["user_data"]["grupo_id"], u["grupo_id"]);
    EXPECT_EQ(admin["backup_token"].get<std::string>().size(), 64u);
    EXPECT_NE(admin["api_token"], admin["backup_token"]);
    EXPECT_NE(again["backup_token"], admin["backup_token"]);
    EXPECT_NE(f_->login("medico@sur.test", kPass)["kdf_salt"], r["kdf_salt"]);
    EXPECT_NE(f_->login("medico@sur.test", kPass)["user_data"]["grupo_id"], u["grupo_id"]);
    EXPECT_FALSE(f_->login("medico@sur.test", kPass).contains("db_credentials"));
}

// Each case must give its exact status and message. An unknown e-mail and a wrong password share
// one answer, so the reply does not tell whether an account exists.
TEST_P(CentralApiTest, RefusedSignIns) {
    struct Case {
        json body;
        int status;
        std::string message;
    };
    // The last body is a JSON array, not an object. It must be answered like missing fields, with
    // a 400, instead of failing when the fields are read.
    const std::vector<Case> cases = {
        {{{"email", "medico@norte.test"}, {"password", "otra-clave-1"}, {"hardware_id", "h"}},
         401,
         "Email o contraseña incorrectos"},
        {{{"email", "nadie@norte.test"}, {"password", kPass}, {"hardware_id", "h"}},
         401,
         "Email o contraseña incorrectos"},
        // A disabled account: the answer of a wrong password, which confirms nothing.
        {{{"email", "baja@norte.test"}, {"password", kPass}, {"hardware_id", "h"}},
         401,
         "Email o contraseña incorrectos"},
        {{{"email", "medico@norte.test"}, {"password", kPass}},
         400,
         "Falta el identificador de la instalación (hardware_id)"},
        {{{"email", "medico@norte.test"}}, 400, "Faltan el email o la contraseña"},
        {json::array(), 400, "Faltan el email o la contraseña"},
    };
    for (const auto &c : cases) {
        const auto r = f_->call("POST", "/api/auth/login", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        EXPECT_EQ(r.body["success"], false) << c.body.dump();
        EXPECT_EQ(r.body["message"], c.message) << c.body.dump();
        EXPECT_FALSE(r.body.contains("api_token"));
    }
}

// Three refusals are kept apart. 401 means no usable token; 403 means the caller's role or group
// does not allow the action on the clinic or account; 404 is the answer for an account of another
// group, so its existence is not revealed.
TEST_P(CentralApiTest, EveryCallIsAuthorised) {
    struct Case {
        std::string who; // whose token; "" none, "?" an unknown one
        std::string method, path;
        std::optional<json> body;
        int status;
    };
    // A complete and valid account, so that a refusal can only come from the caller's rights and
    // not from the body.
    const json nuevo = {{"email", "nuevo@x.test"}, {"password", kPass},
                        {"role", "medico"},        {"notas", ""},
                        {"consultorio", nullptr},  {"medico_asignado", nullptr}};
    const json clave = {{"new_password", "robada-12345"}};
    const json apagar = {{"activo", false}};
    // The unknown clinic "otra" gives a secretary 403, while an administrator listing a clinic
    // that does not exist yet gets 200 and an empty list, as the next test shows.
    const std::vector<Case> cases = {
        {"", "GET", "/api/clinicas/norte/usuarios", std::nullopt, 401},
        {"?", "GET", "/api/clinicas/norte/usuarios", std::nullopt, 401},
        {"medico@norte.test", "GET", "/api/clinicas/sur/usuarios", std::nullopt, 403},
        {"secre@norte.test", "GET", "/api/clinicas/sur/usuarios", std::nullopt, 403},
        {"secre@norte.test", "GET", "/api/clinicas/otra/usuarios", std::nullopt, 403},
        {"medico@norte.test", "POST", "/api/clinicas/norte/usuarios", nuevo, 403},
        {"secre@norte.test", "POST", "/api/clinicas/norte/usuarios", nuevo, 403},
        {"medico@norte.test", "POST", "/api/usuarios/secre%40norte.test/cambiar_password", clave,
         403},
        {"secre@norte.test", "POST", "/api/usuarios/medico%40norte.test/toggle_activo", apagar,
         403},
        {"medico@norte.test", "POST", "/api/usuarios/secre%40norte.test/eliminar", std::nullopt,
         403},
        {"medico@norte.test", "POST", "/api/clinicas/norte/backup_token/revocar", std::nullopt,
         403},
        {"admin@norte.test", "GET", "/api/clinicas/sur/usuarios", std::nullopt, 403},
        {"admin@norte.test", "POST", "/api/clinicas/sur/usuarios", nuevo, 403},
        {"admin@norte.test", "POST", "/api/usuarios/medico%40sur.test/cambiar_password", clave,
         404},
        {"admin@norte.test", "POST", "/api/usuarios/medico%40sur.test/toggle_activo", apagar, 404},
        {"admin@norte.test", "POST", "/api/usuarios/admin%40sur.test/eliminar", std::nullopt, 404},
        {"admin@norte.test", "POST", "/api/clinicas/sur/backup_token/revocar", std::nullopt, 403},
        {"", "POST", "/api/clinicas/norte/usuarios", nuevo, 401},
        {"", "POST", "/api/usuarios/medico%40sur.test/eliminar", std::nullopt, 401},
    };
    for (const auto &c : cases) {
        // The unknown token is 64 characters long, like the ones the server issues, so its length
        // cannot be the reason for the refusal.
        const std::string t = c.who.empty()  ? ""
                              : c.who == "?" ? std::string(64, 'a')
                                             : token(c.who);
        const auto r = f_->call(c.method, c.path, c.body, t);
        EXPECT_EQ(r.status, c.status) << c.who << " " << c.method << " " << c.path;
        // The default is true, so a reply that lacks the field fails the check as well. The empty
        // default for message on the next line works the same way.
        EXPECT_EQ(r.body.value("success", true), false) << c.path;
        EXPECT_FALSE(r.body.value("message", "").empty()) << c.path;
    }
    // Nothing of the refused writes happened.
    EXPECT_EQ(f_->call("POST", "/api/auth/login",
                       json{{"email", "nuevo@x.test"}, {"password", kPass}, {"hardware_id", "h"}})
                  .status,
              401);
    // These three accounts were targets of refused password changes, deactivations or deletions.
    // Signing in with the first password needs the account to be present, active and unchanged.
    f_->login("medico@sur.test", kPass);
    f_->login("secre@norte.test", kPass);
    f_->login("admin@sur.test", kPass);

    // Members list their own clinic, without secrets.
    for (const std::string who : {"medico@norte.test", "secre@norte.test", "admin@norte.test"}) {
        const auto r = f_->call("GET", "/api/clinicas/norte/usuarios", std::nullopt, token(who));
        ASSERT_EQ(r.status, 200) << who;
        // Four accounts: administrator, doctor, secretary and the disabled doctor. Being inactive
        // does not take an account off the list.
        ASSERT_EQ(r.body["usuarios"].size(), 4u) << who;
        for (const auto &u : r.body["usuarios"]) {
            EXPECT_NE(u["email"].get<std::string>().find("@norte.test"), std::string::npos);
            EXPECT_FALSE(u.contains("password_hash"));
            for (const char *key :
                 {"username", "email", "role", "activo", "notas", "display_name", "consultorio"}) {
                EXPECT_TRUE(u.contains(key)) << key;
            }
        }
    }
}

// The steps build on each other: the clinic comes into being with its first account, that
// account's session is ended by a password change, and accounts of norte are then disabled,
// restored and deleted.
TEST_P(CentralApiTest, AdministratorManagesItsGroup) {
    const std::string admin = token("admin@norte.test");
    // A clinic the desktop made: unknown until its first account, then in this group.
    const auto antes =
        f_->call("GET", "/api/clinicas/clnica_san_jos_a1b2c3/usuarios", std::nullopt, admin);
    // Asking about an unknown clinic id is no error for an administrator, and the listing does not
    // claim the id.
    ASSERT_EQ(antes.status, 200);
    EXPECT_TRUE(antes.body["usuarios"].empty());
    const json nuevo = {{"email", "a/b?c#d%e@x.test"}, {"password", kPass},
                        {"role", "secretaria"},        {"notas", "Recepción"},
                        {"consultorio", nullptr},      {"medico_asignado", "medico@norte.test"}};
    // This call creates both the clinic and its first account. Repeating it unchanged must give
    // 409, because the e-mail is taken.
    auto r = f_->call("POST", "/api/clinicas/clnica_san_jos_a1b2c3/usuarios", nuevo, admin);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(f_->call("POST", "/api/clinicas/clnica_san_jos_a1b2c3/usuarios", nuevo, admin).status,
              409);
    const auto lista =
        f_->call("GET", "/api/clinicas/clnica_san_jos_a1b2c3/usuarios", std::nullopt, admin);
    ASSERT_EQ(lista.body["usuarios"].size(), 1u);
    EXPECT_EQ(lista.body["usuarios"][0]["medico_asignado"], "medico@norte.test");
    // Once the clinic belongs to norte's group, the administrator of sur can neither list it nor
    // add accounts to it.
    EXPECT_EQ(f_->call("GET", "/api/clinicas/clnica_san_jos_a1b2c3/usuarios", std::nullopt,
                       token("admin@sur.test"))
                  .status,
              403);
    EXPECT_EQ(f_->call("POST", "/api/clinicas/clnica_san_jos_a1b2c3/usuarios",
                       json{{"email", "intruso@sur.test"}, {"password", kPass}, {"role", "admin"}},
                       token("admin@sur.test"))
                  .status,
              403);
    // Taken before the password change below and kept, because its token is later used to show
    // that the change closed the session.
    const json sesion = f_->login("a/b?c#d%e@x.test", kPass);
    EXPECT_EQ(sesion["user_data"]["clinica_id"], "clnica_san_jos_a1b2c3");
    // Both clinics are in the same group, yet their salts differ: a salt is made per clinic, not
    // per group.
    EXPECT_NE(sesion["kdf_salt"], f_->login("medico@norte.test", kPass)["kdf_salt"]);

    // The e-mail with "/", "?", "#" and "%" travels as one escaped segment.
    const std::string path = "/api/usuarios/a%2Fb%3Fc%23d%25e%40x.test";
    // The server must split the path before decoding it, and decode once: "%2F" becomes a slash
    // inside the e-mail instead of a new segment, and "d%25e" becomes "d%e".
    r = f_->call("POST", path + "/cambiar_password", json{{"new_password", "otra-clave-2"}}, admin);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(f_->call("GET", "/api/clinicas/clnica_san_jos_a1b2c3/usuarios", std::nullopt,
                       sesion["api_token"])
                  .status,
              401)
        << "a password change ends the sessions opened with the old one";
    EXPECT_EQ(
        f_->call("POST", "/api/auth/login",
                 json{{"email", "a/b?c#d%e@x.test"}, {"password", kPass}, {"hardware_id", "h"}})
            .status,
        401);
    f_->login("a/b?c#d%e@x.test", "otra-clave-2");

    // Fetched while the account is still active; after the deactivation a sign-in would be refused
    // and there would be no token to test.
    const std::string medico = token("medico@norte.test");
    EXPECT_EQ(f_->call("POST", "/api/usuarios/medico%40norte.test/toggle_activo",
                       json{{"activo", false}}, admin)
                  .status,
              200);
    EXPECT_EQ(f_->call("GET", "/api/clinicas/norte/usuarios", std::nullopt, medico).status, 401);
    EXPECT_EQ(
        f_->call("POST", "/api/auth/login",
                 json{{"email", "medico@norte.test"}, {"password", kPass}, {"hardware_id", "h"}})
            .status,
        401);
    // "1" is a string, and activo has to be a JSON boolean. The 400 leaves the account disabled
    // until the next call restores it.
    EXPECT_EQ(f_->call("POST", "/api/usuarios/medico%40norte.test/toggle_activo",
                       json{{"activo", "1"}}, admin)
                  .status,
              400);
    EXPECT_EQ(f_->call("POST", "/api/usuarios/medico%40norte.test/toggle_activo",
                       json{{"activo", true}}, admin)
                  .status,
              200);
    f_->login("medico@norte.test", kPass);

    // An administrator may neither delete nor disable its own account. The answer is 400 and not
    // 403: the role is allowed the action, but this target is not.
    EXPECT_EQ(
        f_->call("POST", "/api/usuarios/admin%40norte.test/eliminar", std::nullopt, admin).status,
        400);
    EXPECT_EQ(f_->call("POST", "/api/usuarios/admin%40norte.test/toggle_activo",
                       json{{"activo", false}}, admin)
                  .status,
              400);
    EXPECT_EQ(
        f_->call("POST", "/api/usuarios/secre%40norte.test/eliminar", std::nullopt, admin).status,
        200);
    EXPECT_EQ(
        f_->call("POST", "/api/auth/login",
                 json{{"email", "secre@norte.test"}, {"password", kPass}, {"hardware_id", "h"}})
            .status,
        401);

    struct Bad {
        json body;
        std::string message;
    };
    // Each body breaks one rule and keeps the other fields valid, so the message identifies the
    // check that fired. "corta" has 5 characters against a minimum of 8, 73 bytes is one over
    // bcrypt's 72-byte input limit, and 201 characters is one over the field's 200.
    for (const auto &b : std::vector<Bad>{
             {{{"email", "x@x.test"}, {"password", "corta"}, {"role", "medico"}},
              "La contraseña debe tener al menos 8 caracteres"},
             {{{"email", "x@x.test"}, {"password", kPass}, {"role", "dueño"}},
              "Rol inválido: debe ser admin, medico o secretaria"},
             {{{"email", "sin-arroba"}, {"password", kPass}, {"role", "medico"}},
              "El email no es válido"},
             {{{"email", "x@x.test"}, {"password", std::string(73, 'a')}, {"role", "medico"}},
              "La contraseña no puede superar los 72 bytes"},
             {{{"email", "x@x.test"},
               {"password", kPass},
               {"role", "medico"},
               {"notas", std::string(15000, 'n')}},
              "El campo Notas admite hasta 200 caracteres."},
             {{{"email", "x@x.test"},
               {"password", kPass},
               {"role", "medico"},
               {"consultorio", std::string(201, 'c')}},
              "El campo Consultorio admite hasta 200 caracteres."},
         }) {
        // The same variable held earlier replies; it is overwritten here, so each check reads the
        // answer to its own body.
        r = f_->call("POST", "/api/clinicas/norte/usuarios", b.body, admin);
        EXPECT_EQ(r.status, 400) << b.body.dump();
        EXPECT_EQ(r.body["message"], b.message);
    }
}

// Desktops name a clinic's files after its id: ids are letters, digits, "-" and "_" only, so that
// no id can reach another clinic's files, and an id is never made in one group when another
// group's clinic has it in another case.
TEST_P(CentralApiTest, ClinicIdsCannotNameAnotherClinicsFiles) {
    const std::string sur_admin = token("admin@sur.test");
    const json nueva = {{"email", "intrusa@sur.test"}, {"password", kPass}, {"role", "secretaria"}};
    // After decoding, these ids hold "!", a dot, a space, "ñ" and a slash; the last is 65 letters
    // long, one over the limit. The escaped slash stays within its segment, so it reaches the id
    // check and gets 400 instead of missing the route.
    for (const std::string &id : std::vector<std::string>{
             "norte%21", "norte.", "nor%20te", "%C3%B1andu", "norte%2Fx", std::string(65, 'a')}) {
        const auto r = f_->call("POST", "/api/clinicas/" + id + "/usuarios", nueva, sur_admin);
        EXPECT_EQ(r.status, 400) << id;
        EXPECT_EQ(r.body["message"],
                  "El identificador de la clínica solo admite letras, números, '-' y '_'")
            << id;
    }
    // Ids no route takes.
    for (const std::string id : {"norte%0A", ""}) {
        EXPECT_EQ(f_->call("POST", "/api/clinicas/" + id + "/usuarios", nueva, sur_admin).status,
                  404)
            << id;
    }
    // These ids are well-formed but differ from "norte" only in case, and that clinic belongs to
    // the other group. On a file system that ignores case, both would name the same files.
    for (const std::string id : {"NORTE", "Norte"}) {
        EXPECT_EQ(f_->call("POST", "/api/clinicas/" + id + "/usuarios", nueva, sur_admin).status,
                  403)
            << id;
    }
    // The attempts above all used this one e-mail, so a single refused sign-in covers them. It
    // also means the address is still free for the creation below.
    EXPECT_EQ(
        f_->call("POST", "/api/auth/login",
                 json{{"email", "intrusa@sur.test"}, {"password", kPass}, {"hardware_id", "h"}})
            .status,
        401)
        << "no account was made";

    // A new plain id joins the caller's group, and the group's sign-ins list it.
    const std::string nueva_id = "Sucursal_2-" + std::string(53, 'x');
    // "Sucursal_2-" has 11 characters and 53 more make 64, the longest id accepted. It also uses
    // all the allowed kinds of character.
    ASSERT_EQ(nueva_id.size(), 64u);
    ASSERT_EQ(f_->call("POST", "/api/clinicas/" + nueva_id + "/usuarios", nueva, sur_admin).status,
              200);
    // The clinic was made through its first account and was given no name, so its id serves as the
    // name. The doctor of sur sees it because the list covers the group, not just the account's
    // own clinic.
    const json lista = f_->login("medico@sur.test", kPass)["user_data"]["clinicas"];
    EXPECT_EQ(lista, (json::array({{{"id", "sur"}, {"nombre", "Clínica Sur"}},
                                   {{"id", nueva_id}, {"nombre", nueva_id}}})));
    EXPECT_EQ(f_->login("medico@norte.test", kPass)["user_data"]["clinicas"].size(), 1u);

    // The operator's command follows the same rules.
    auto &s = f_->service();
    EXPECT_EQ(s.crear_clinica("default!", "X", std::nullopt).message,
              "El identificador de la clínica solo admite letras, números, '-' y '_'");
    // Nobody is signed in here, so there is no caller's group to compare; the id is refused
    // because "sur" already exists in another case.
    EXPECT_FALSE(s.crear_clinica("SUR", "Otra Sur", std::nullopt).ok);
    EXPECT_TRUE(s.crear_clinica("oeste", "Clínica Oeste", std::nullopt).ok);
}

// The lifetime runs from the last use, not from sign-in. With 3600 s configured, uses at 3000 s
// and 6000 s each start it again, and the call at 9601 s comes 3601 s after the last one.
TEST_P(CentralApiTest, ApiTokenExpiresUnlessUsed) {
    // SetUp only signed in the administrator, so this is the doctor's first sign-in and the clock
    // steps below count from here.
    const std::string t = token("medico@norte.test");
    f_->advance(3000);
    EXPECT_EQ(f_->call("GET", "/api/clinicas/norte/usuarios", std::nullopt, t).status, 200);
    f_->advance(3000); // 6000 s after sign-in, 3000 after its last use
    EXPECT_EQ(f_->call("GET", "/api/clinicas/norte/usuarios", std::nullopt, t).status, 200);
    f_->advance(3601);
    const auto r = f_->call("GET", "/api/clinicas/norte/usuarios", std::nullopt, t);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body["message"], "Sesión vencida o inválida: iniciá sesión de nuevo");
}

// Signs in directly instead of through token(), because it needs two separate sessions of one
// account and ends one of them.
TEST_P(CentralApiTest, SessionStateAndSignOut) {
    const std::string t = f_->login("medico@norte.test", kPass).value("api_token", "");
    // A second installation of the same account. Its token has to outlive the other's sign-out and
    // stop only when the account is disabled.
    const std::string keep =
        f_->login("medico@norte.test", kPass, "otra-pc").value("api_token", "");
    auto r = f_->call("GET", "/api/auth/estado", std::nullopt, t);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, (json{{"success", true},
                            {"message", ""},
                            {"activo", true},
                            {"dos_pasos", false},
                            {"requiere_enrolamiento", false}}));
    EXPECT_EQ(f_->call("GET", "/api/auth/estado").status, 401);
    EXPECT_EQ(f_->call("GET", "/api/auth/estado", std::nullopt, "no-es-un-token").status, 401);

    // Signing out ends that token only.
    EXPECT_EQ(f_->call("POST", "/api/auth/logout", std::nullopt, t).status, 200);
    EXPECT_EQ(f_->call("GET", "/api/auth/estado", std::nullopt, t).status, 401);
    // The token is already gone, so a second sign-out is refused like any call with an unknown
    // token.
    EXPECT_EQ(f_->call("POST", "/api/auth/logout", std::nullopt, t).status, 401);
    EXPECT_EQ(f_->call("GET", "/api/auth/estado", std::nullopt, keep).status, 200);

    // A disabled account's tokens stop at once.
    ASSERT_EQ(f_->call("POST", "/api/usuarios/medico%40norte.test/toggle_activo",
                       json{{"activo", false}}, token("admin@norte.test"))
                  .status,
              200);
    EXPECT_EQ(f_->call("GET", "/api/auth/estado", std::nullopt, keep).status, 401);
}

// Covers what an accepted upload leaves on disk, which uploads are refused without leaving a file,
// and how revocation and a new sign-in change the tokens.
TEST_P(CentralApiTest, BackupUploadsAndTheirTokens) {
    f_->account("admin2@norte.test", kPass, "admin", "norte");
    // Two administrators on two installations of the same clinic, so that revoking one upload
    // token can be told apart from revoking all of the clinic's tokens.
    const json pc1 = f_->login("admin@norte.test", kPass, "pc-1");
    const json pc2 = f_->login("admin2@norte.test", kPass, "pc-2");
    // The control bytes make the content more than plain text; the stored file is compared with it
    // byte for byte.
    const std::string content = "gAAAAA-cifrado\x01\x02" + std::string(1000, 'z');

    auto r = f_->upload("norte", pc1["backup_token"], content, meta_for(content));
    ASSERT_EQ(r.status, 200) << r.body.dump();
    std::vector<fs::path> stored;
    for (const auto &e : fs::directory_iterator(fs::path(f_->data_dir()) / "backups" / "norte"))
        stored.push_back(e.path());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(read_all(stored[0].string()), content);
    // Only the owner may read or write the file. The mask drops the bits outside the permission
    // set before the comparison.
    EXPECT_EQ(fs::status(stored[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    struct Case {
        std::string clinic, token, content, meta;
        int status;
    };
    const std::string other = "otro contenido";
    // Most cases change one thing in an otherwise acceptable upload. The oversized ones carry the
    // right digest for their own bytes, so only the size can cause the 413; one is a single byte
    // over the limit and the other is three times the limit.
    const std::vector<Case> cases = {
        {"norte", pc1["backup_token"], other, meta_for(content), 400}, // digest of other bytes
        {"norte", pc1["backup_token"], content, R"({"sha256": "abc", "crypto_version": 1})", 400},
        {"norte", pc1["backup_token"], content, "no es json", 400},
        {"norte", pc1["backup_token"], content,
         json{{"sha256", util::sha256_hex(content)}, {"crypto_version", 2}, {"origen", "desktop"}}
             .dump(),
         400},
        {"sur", pc1["backup_token"], content, meta_for(content), 401}, // another clinic's path
        {"norte", pc1["api_token"], content, meta_for(content),
         401}, // the session token is no upload token
        {"norte", std::string(64, 'f'), content, meta_for(content), 401},
        {"norte", pc1["backup_token"], std::string(1024 * 1024 + 1, 'x'),
         meta_for(std::string(1024 * 1024 + 1, 'x')), 413},
        {"norte", pc1["backup_token"], std::string(3 * 1024 * 1024, 'x'),
         meta_for(std::string(3 * 1024 * 1024, 'x')), 413},
    };
    for (const auto &c : cases) {
        r = f_->upload(c.clinic, c.token, c.content, c.meta);
        EXPECT_EQ(r.status, c.status) << c.clinic << " " << c.meta;
        EXPECT_EQ(r.body.value("success", true), false);
        EXPECT_FALSE(r.body.value("message", "").empty());
    }
    // Still the one file from the accepted upload: a refused upload must not leave its content,
    // whole or partial, in the clinic's directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(f_->data_dir()) / "backups" / "norte"),
                            fs::directory_iterator{}),
              1);

    // Revocation takes the calling installation's token only.
    r = f_->call("POST", "/api/clinicas/norte/backup_token/revocar", std::nullopt,
                 pc1["api_token"]);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    // The request named no installation: the session token it was sent with decides whose upload
    // token goes. The token of pc-2 must therefore keep working on the next line.
    EXPECT_EQ(f_->upload("norte", pc1["backup_token"], content, meta_for(content)).status, 401);
    EXPECT_EQ(f_->upload("norte", pc2["backup_token"], content, meta_for(content)).status, 200);
    // Revocation is not a ban: signing in again from the same installation issues a working upload
    // token.
    const json renewed = f_->login("admin@norte.test", kPass, "pc-1");
    EXPECT_NE(renewed["backup_token"], pc1["backup_token"]);
    EXPECT_EQ(f_->upload("norte", renewed["backup_token"], content, meta_for(content)).status, 200);
}

// Puts the secrets to use first, then collects everything the storage holds into one string and
// searches it for each of them.
TEST_P(CentralApiTest, NoPasswordOrTokenIsStoredInClear) {
    const json a = f_->login("admin@norte.test", kPass);
    // The upload uses the token and gives the backups table a row, so that table is part of the
    // search too.
    EXPECT_EQ(f_->upload("norte", a["backup_token"], "datos", meta_for("datos")).status, 200);
    std::vector<std::string> secrets = {kPass, "p@ss/ word", a["api_token"], a["backup_token"]};
    std::string everything;
    // PostgreSQL is read through the service's own connection, table by table. SQLite is read as
    // raw files, which also covers bytes that a query would not return.
    if (GetParam() != Backend::sqlite) {
        f_->service().store().run([&](central::CompatConnection &c) {
            for (const char *table :
                 {"clinicas", "cuentas", "tokens_api", "tokens_backup", "backups"}) {
                for (const auto &row :
                     c.execute(std::string("SELECT * FROM ") + table).fetchall()) {
                    for (const auto &v : row.values())
                        everything += v.as_text() + "\n";
                }
            }
        });
        // Proves the dump has real data in it. With an empty string the searches at the end would
        // all pass without testing anything.
        EXPECT_NE(everything.find("norte"), std::string::npos);
    } else {
        // The prefix test takes in the database and the files SQLite keeps beside it under the
        // same name, such as "central.db-wal", where recent writes may still be.
        for (const auto &e : fs::directory_iterator(f_->data_dir())) {
            if (e.path().filename().string().rfind("central.db", 0) == 0)
                everything += read_all(e.path().string());
        }
        EXPECT_NE(everything.find("admin@norte.test"), std::string::npos);
    }
    for (const auto &s : secrets)
        EXPECT_EQ(everything.find(s), std::string::npos) << s;
}

// A bcrypt hash records the cost it was made with, so services with different costs can check each
// other's hashes. The test goes both ways: the cost 12 service checks a cost 4 hash, then the
// fixture's service checks a cost 12 one.
TEST_P(CentralApiTest, AnyCostIsAcceptedAndTheProgramsServiceHashesAtCost12) {
    // The fixture's service hashes at the least cost bcrypt accepts.
    EXPECT_EQ(f_->service().bcrypt_cost(), 4);
    // The first seven characters of a bcrypt hash are its version and the two-digit cost, here
    // "$2b$" followed by "04$".
    for (const auto &a : f_->service().cuentas())
        EXPECT_EQ(a.password_hash.substr(0, 7), "$2b$04$") << a.email;

    // The service as the program makes it, on the same storage.
    central::CentralService program(f_->service().config());
    EXPECT_EQ(program.bcrypt_cost(), 12);
    const auto signed_in = program.login(json{{"email", "admin@norte.test"},
                                              {"password", kPass},
                                              {"hardware_id", "ostrevia-desktop"}},
                                         "127.0.0.1");
    EXPECT_EQ(signed_in.status, 200) << signed_in.body.dump();
    EXPECT_EQ(signed_in.body["success"], true);
    // Accepting another cost must not mean accepting any password, so a wrong one is tried against
    // the same hash.
    const auto wrong = program.login(json{{"email", "admin@norte.test"},
                                          {"password", "otra-clave-mala"},
                                          {"hardware_id", "ostrevia-desktop"}},
                                     "127.0.0.1");
    EXPECT_EQ(wrong.status, 401);

    const auto created = program.crear_cuenta("nueva@norte.test", kPass, "medico", "norte", "",
                                              std::nullopt, std::nullopt);
    ASSERT_TRUE(created.ok) << created.message;
    std::string stored;
    // The reply to the creation does not show the hash, so it is looked up in the account list. If
    // the account were missing, stored would stay empty and the length check would fail.
    for (const auto &a : program.cuentas()) {
        if (a.email == "nueva@norte.test")
            stored = a.password_hash;
    }
    EXPECT_EQ(stored.size(), 60u);
    EXPECT_EQ(stored.substr(0, 7), "$2b$12$");
    // And the fixture's cheaper service accepts it too.
    EXPECT_EQ(f_->login("nueva@norte.test", kPass).value("success", false), true);
}

// Sends no token at all: the version must be readable before signing in, and a wrong path or
// method is reported as such and not as a missing session.
TEST_P(CentralApiTest, VersionAndUnknownRoutesAnswerJson) {
    auto r = f_->call("GET", "/api/version/latest");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body["version"], "1.4.0");
    EXPECT_EQ(r.body["download_url"], "https://descargas.ostrevia.example/1.4.0");
    // The sign-in path exists but not for GET, hence 405. In the last path the bare slash makes an
    // extra segment that no route matches, unlike an escaped slash inside an id.
    for (const auto &[method, path, status] :
         std::vector<std::tuple<std::string, std::string, int>>{
             {"GET", "/api/nada", 404},
             {"GET", "/api/auth/login", 405},
             {"POST", "/api/clinicas/a/b/usuarios", 404}}) {
        r = f_->call(method, path);
        EXPECT_EQ(r.status, status) << path;
        EXPECT_EQ(r.body["success"], false) << path;
        EXPECT_FALSE(r.body.value("message", "").empty()) << path;
    }
}

// Runs each TEST_P above once per backend, with backend_name supplying the suffix of the test's
// name. Both must give the same answers, and tests that look into the storage branch on
// GetParam().
INSTANTIATE_TEST_SUITE_P(Storage, CentralApiTest,
                         ::testing::Values(Backend::sqlite, Backend::postgres), backend_name);

// Uses a default fixture without the settings of SetUp, so no latest version is configured. The
// answer must be a 404 without a version field, not a success with an empty one that a desktop
// might compare with its own.
TEST(CentralVersionTest, NothingPublishedIsAnAbsentVersion) {
    CentralFixture f;
    const auto r = f.call("GET", "/api/version/latest");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body["success"], false);
    EXPECT_FALSE(r.body.contains("version"));
}

} // namespace
} // namespace ostrevia::testing
