// The second sign-in step on the central account server, on SQLite and on PostgreSQL: enrolment,
// the two calls of a sign-in, replayed and recovery codes, the sign-in throttle, turning it off,
// an administrator's reset, the operator's command and the policy for administrators.

#include <gtest/gtest.h>

#include "central_support.hpp"
#include "core/totp.hpp"

namespace ostrevia::testing {
namespace {

// Drives the central server through its API and checks statuses, answer bodies and captured log
// output. An ordinary test starts from the two clinics and six accounts that start builds. It then
// moves an account from password-only to enrolled with enrol, and signs in with password_step,
// which yields a challenge, and code_step, which trades that challenge and a code for a session. A
// time code is good for one sign-in, so a test moves the fixture's clock to the next 30-second
// step before it needs another from the same account. Tests that need other settings or throttle
// limits call start again first, because that replaces the fixture.
const std::string kPass = "clave-segura-1";

// What enrol hands back: the shared secret from which code computes time codes, and the recovery
// codes in the order the server listed them, so tests can pick one by index.
struct Enrolment {
    std::string secret;
    std::vector<std::string> recovery;
};

// The parameter is the storage backend, so each TEST_P body runs against both and must not rely on
// anything particular to one of them.
class DosPasosTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override { start(); }
    // SetUp has already called this with the defaults. A test that passes its own settings or
    // limits gets a newly built fixture, so it has to do so before taking tokens or enrolling
    // anyone.
    void start(std::map<std::string, std::string> extra = {},
               util::LoginThrottle::Limits limits = {}) {
        if (GetParam() != Backend::sqlite) {
            OSTREVIA_REQUIRE_POSTGRES();
        }
        // The old fixture goes before storage_env is handed schema_, so no earlier server is still
        // running on the storage while the next one is prepared.
        f_.reset();
        auto env = storage_env(GetParam(), schema_);
        // insert keeps keys that are already present, so extra can add settings but cannot replace
        // the ones storage_env chose.
        env.insert(extra.begin(), extra.end());
        f_ = std::make_unique<CentralFixture>(env, limits);
        f_->clinic("norte", "Clínica Norte");
        f_->clinic("sur", "Clínica Sur");
        // The loop variable is a std::string on purpose: the list holds literals, and joining
        // "admin@" to c needs one side to be a string object.
        for (const std::string c : {"norte", "sur"}) {
            f_->account("admin@" + c + ".test", kPass, "admin", c);
            f_->account("medico@" + c + ".test", kPass, "medico", c);
            f_->account("secre@" + c + ".test", kPass, "secretaria", c);
        }
    }
    // First call of a sign-in. With the step off it answers 200 and a token; with it on, 401 and a
    // desafio. Many tests use that status alone to learn whether the step is on.
    ApiAnswer password_step(const std::string &email, const std::string &password = kPass,
                            const std::string &installation = "inst-1") {
        return f_->call("POST", "/api/auth/login",
                        json{{"email", email},
                             {"password", password},
                             {"hardware_id", "ostrevia-desktop"},
                             {"installation_id", installation}});
    }
    // Second call of a sign-in: the challenge takes the place of the password. The installation
    // must be the one given to password_step, which is why both default to "inst-1".
    ApiAnswer code_step(const std::string &email, const std::string &desafio,
                        const std::string &codigo, const std::string &installation = "inst-1") {
        return f_->call("POST", "/api/auth/login",
                        json{{"email", email},
                             {"desafio", desafio},
                             {"codigo", codigo},
                             {"hardware_id", "ostrevia-desktop"},
                             {"installation_id", installation}});
    }
    // Computes the code the way an authenticator app would, but from the fixture's clock. The
    // offset is in seconds, so 30 gives the next step's code and 60 the one after. The result is
    // dereferenced unchecked, so the secret has to be a valid one.
    std::string code(const std::string &secret, std::int64_t offset = 0) {
        return *totp::codigo(secret, f_->now() + offset);
    }
    // Turns the step on for `email` through the API; the clock then moves to the next step so
    // that a sign-in has a fresh code.
    Enrolment enrol(const std::string &email) {
        const std::string token = f_->login(email, kPass)["api_token"];
        const auto started =
            f_->call("POST", "/api/auth/2fa/iniciar", json{{"password", kPass}}, token);
        EXPECT_EQ(started.status, 200) << started.body.dump();
        Enrolment e{started.body.value("secreto", ""), {}};
        const auto confirmed =
            f_->call("POST", "/api/auth/2fa/confirmar", json{{"codigo", code(e.secret)}}, token);
        EXPECT_EQ(confirmed.status, 200) << confirmed.body.dump();
        // The empty array as default means a refused confirmation leaves recovery empty, after the
        // status check above has reported the failure.
        for (const auto &c : confirmed.body.value("codigos_recuperacion", json::array()))
            e.recovery.push_back(c);
        f_->advance(30);
        return e;
    }
    // Declared before f_ and so destroyed after it: members go in reverse order, and the fixture
    // must be gone before the schema it works in.
    std::unique_ptr<PgSchema> schema_;
    std::unique_ptr<CentralFixture> f_;
};

TEST_P(DosPasosTest, EnrolmentShowsTheSecretOnceAndConfirmsWithAFirstCode) {
    const std::string token = f_->login("medico@norte.test", kPass)["api_token"];
    // Confirming before starting is refused for the order of the calls, whatever the code, and the
    // message tells the user which call comes first.
    auto r = f_->call("POST", "/api/auth/2fa/confirmar", json{{"codigo", "123456"}}, token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["message"], "Primero inicie la activación de la verificación en dos pasos");

    r = f_->call("POST", "/api/auth/2fa/iniciar", json{{"password", kPass}}, token);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const std::string secret = r.body["secreto"];
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(r.body["otpauth"],
              "otpauth://totp/Ostrevia:medico@norte.test?secret=" + secret + "&issuer=Ostrevia");
    // Pending: sign-in still needs the password alone.
    EXPECT_EQ(password_step("medico@norte.test").status, 200);
    // The secret exists already, but the state must stay false until a code has proved that the
    // user's app holds it; otherwise an abandoned enrolment would lock the user out.
    EXPECT_EQ(f_->call("GET", "/api/auth/estado", std::nullopt, token).body["dos_pasos"], false);

    // A code of another secret, or two steps away, does not confirm it.
    for (const std::string &wrong :
         {code(totp::nuevo_secreto()), code(secret, 60), std::string("12345")}) {
        r = f_->call("POST", "/api/auth/2fa/confirmar", json{{"codigo", wrong}}, token);
        EXPECT_EQ(r.status, 400) << wrong;
        EXPECT_FALSE(r.body.contains("codigos_recuperacion"));
    }
    // The same secret still confirms, so the three refusals above did not discard the pending
    // enrolment.
    r = f_->call("POST", "/api/auth/2fa/confirmar", json{{"codigo", code(secret)}}, token);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["message"], "Verificación en dos pasos activada");
    ASSERT_EQ(r.body["codigos_recuperacion"].size(), 10u);
    EXPECT_EQ(f_->call("GET", "/api/auth/estado", std::nullopt, token).body["dos_pasos"], true);

    // On: no new secret and no new codes, and the list of users says so.
    for (const auto &path : {"/api/auth/2fa/iniciar", "/api/auth/2fa/confirmar"}) {
        r = f_->call("POST", path, json{{"codigo", code(secret)}}, token);
        EXPECT_EQ(r.status, 409) << path;
        EXPECT_EQ(r.body["message"], "La verificación en dos pasos ya está activada");
        EXPECT_FALSE(r.body.contains("secreto"));
    }
    const std::string admin = f_->login("admin@norte.test", kPass)["api_token"];
    const auto users = f_->call("GET", "/api/clinicas/norte/usuarios", std::nullopt, admin);
    // The comparison on the right is the expected value: true for the enrolled doctor and false
    // for the clinic's other users.
    for (const auto &u : users.body["usuarios"])
        EXPECT_EQ(u["dos_pasos"], u["email"] == "medico@norte.test") << u.dump();
    // Without a session nothing starts.
    EXPECT_EQ(f_->call("POST", "/api/auth/2fa/iniciar").status, 401);
}

TEST_P(DosPasosTest, SignInAsksForTheCodeInASecondCall) {
    const auto e = enrol("medico@norte.test");
    auto r = password_step("medico@norte.test");
    // The password was right, yet the status is 401, because no session exists yet. Clients tell
    // this apart from a bad password by requiere_codigo and the desafio.
    ASSERT_EQ(r.status, 401) << r.body.dump();
    EXPECT_EQ(r.body["success"], false);
    EXPECT_EQ(r.body["requiere_codigo"], true);
    EXPECT_EQ(r.body["message"], "Ingrese el código de verificación");
    EXPECT_FALSE(r.body.contains("api_token"));
    const std::string desafio = r.body["desafio"];
    EXPECT_EQ(desafio.size(), 64u);

    // A wrong password says nothing about the second step: the same answer as any account's.
    const auto wrong = password_step("medico@norte.test", "otra-clave-9");
    const auto wrong_plain = password_step("medico@sur.test", "otra-clave-9");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, wrong_plain.body);

    // The challenge belongs to its account and installation.
    EXPECT_EQ(code_step("medico@norte.test", desafio, code(e.secret), "otra-inst").status, 401);
    EXPECT_EQ(code_step("admin@norte.test", desafio, code(e.secret)).status, 401);
    r = code_step("medico@norte.test", desafio, "000000");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body["message"], "Código de verificación incorrecto");

    r = code_step("medico@norte.test", desafio, code(e.secret));
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["success"], true);
    EXPECT_EQ(r.body["api_token"].get<std::string>().size(), 64u);
    EXPECT_FALSE(r.body["kdf_salt"].get<std::string>().empty());
    EXPECT_EQ(r.body["user_data"]["email"], "medico@norte.test");
    EXPECT_EQ(r.body["user_data"]["dos_pasos"], true);
    // The token is tried out, not just measured, to show that the second call opened a working
    // session.
    EXPECT_EQ(f_->call("GET", "/api/auth/estado", std::nullopt, r.body["api_token"]).status, 200);

    // Single use: neither the challenge nor the step's code opens a second sign-in.
    r = code_step("medico@norte.test", desafio, code(e.secret, 30));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body["message"],
              "La verificación venció o ya se usó: ingrese de nuevo su correo y contraseña");
    // Now the reverse: a new challenge with the code already used in this 30-second step. The
    // refusal leaves the challenge alive, and the same one succeeds after the clock moves on.
    const std::string again = password_step("medico@norte.test").body["desafio"];
    EXPECT_EQ(code_step("medico@norte.test", again, code(e.secret)).status, 401) << "replayed";
    f_->advance(30);
    EXPECT_EQ(code_step("medico@norte.test", again, code(e.secret)).status, 200);

    // Password and code in one call work as well.
    f_->advance(30);
    // With the password and a fresh code together no challenge is needed, and the answer is a
    // session straight away.
    r = f_->call("POST", "/api/auth/login",
                 json{{"email", "medico@norte.test"},
                      {"password", kPass},
                      {"codigo", code(e.secret)},
                      {"hardware_id", "ostrevia-desktop"}});
    EXPECT_EQ(r.status, 200) << r.body.dump();

    // A challenge lasts five minutes.
    const std::string late = password_step("medico@norte.test").body["desafio"];
    // 301 seconds is one past the limit of 300. The code is computed after the jump and is
    // therefore current, so only the challenge's age can cause the refusal.
    f_->advance(301);
    EXPECT_EQ(code_step("medico@norte.test", late, code(e.secret)).status, 401);
}

TEST_P(DosPasosTest, RecoveryCodesOpenOnceEach) {
    const auto e = enrol("medico@norte.test");
    ASSERT_EQ(e.recovery.size(), 10u);
    // Sixteen characters in four groups with three dashes make 19, the shape of
    // "AAAA-BBBB-CCCC-DDDD".
    for (const auto &rc : e.recovery)
        EXPECT_EQ(rc.size(), 19u) << rc;
    std::string desafio = password_step("medico@norte.test").body["desafio"];
    // Typed in lower case and without dashes it is the same code.
    std::string typed;
    // Turns the 19 characters into 16 by dropping the dashes. The cast to unsigned char is needed
    // because std::tower functions such as std::tolower are undefined for negative values.
    for (const char ch : e.recovery[3]) {
        if (ch != '-')
            typed.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    }
    ::testing::internal::CaptureStdout();
    auto r = code_step("medico@norte.test", desafio, typed);
    std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_NE(log.find("Código de recuperación usado: medico@norte.test desde 127.0.0.1"),
              std::string::npos)
        << log;
    // The use of a code is logged, but the code itself must not be, neither as it was issued nor
    // as it was typed.
    EXPECT_EQ(log.find(e.recovery[3]), std::string::npos);
    EXPECT_EQ(log.find(typed), std::string::npos);

    desafio = password_step("medico@norte.test").body["desafio"];
    // The code was used in its bare lower-case form and is now sent with dashes. It must still
    // count as used, so both spellings have to lead to the same stored code.
    EXPECT_EQ(code_step("medico@norte.test", desafio, e.recovery[3]).status, 401) << "used";
    EXPECT_EQ(code_step("medico@norte.test", desafio, "AAAA-BBBB-CCCC-DDDD").status, 401);
    // Using one code leaves the others valid, and the two refusals before it did not end the
    // challenge.
    EXPECT_EQ(code_step("medico@norte.test", desafio, e.recovery[4]).status, 200);
    // Another account's codes are not this one's.
    const auto other = enrol("secre@norte.test");
    // The code from the other enrolment is real and unused, so the refusal shows that recovery
    // codes are looked up per account.
    desafio = password_step("medico@norte.test").body["desafio"];
    EXPECT_EQ(code_step("medico@norte.test", desafio, other.recovery[0]).status, 401);
}

TEST_P(DosPasosTest, WrongCodesCountInTheSignInThrottleAndAreLogged) {
    // Small limits make the waits easy to follow: two failures are free and the third starts a
    // wait of 4 seconds.
    start({}, {.free_failures = 2, .first_wait = 4, .max_wait = 30});
    const auto e = enrol("medico@norte.test");
    const std::string desafio = password_step("medico@norte.test").body["desafio"];
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(code_step("medico@norte.test", desafio, "111111").status, 401) << i;
    // The three wrong codes used up both free failures and started the wait. A correct code must
    // get 429 as well, or guessing could go on during the wait.
    auto r = code_step("medico@norte.test", desafio, code(e.secret));
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, 429) << "even the right code waits";
    EXPECT_EQ(r.body["message"],
              "Demasiados intentos fallidos. Esperá 4 segundos antes de volver a intentar.");
    EXPECT_NE(log.find("Código de verificación incorrecto: medico@norte.test desde 127.0.0.1"),
              std::string::npos)
        << log;
    // Neither the mistyped code nor the valid one may reach the log, since the valid one could
    // still be used within its step.
    EXPECT_EQ(log.find("111111"), std::string::npos);
    EXPECT_EQ(log.find(code(e.secret)), std::string::npos);
    // The password is slowed the same way: both count for one account.
    EXPECT_EQ(password_step("medico@norte.test").status, 429);
    // Exactly the announced 4 seconds. Three wrong codes are below the challenge's limit of five,
    // so the same challenge still works, and the code refused with 429 was not spent.
    f_->advance(4);
    r = code_step("medico@norte.test", desafio, code(e.secret));
    EXPECT_EQ(r.status, 200) << r.body.dump();

    // Five wrong codes end a challenge, whatever the wait allows.
    f_->advance(900);
    const std::string other = password_step("medico@norte.test").body["desafio"];
    for (int i = 0; i < 5; ++i) {
        f_->advance(20); // past each wait, within the challenge's five minutes
        // Checking the message and not just the status matters: a throttled call would answer with
        // another text, so this proves that each of the five attempts reached the code check.
        EXPECT_EQ(code_step("medico@norte.test", other, "222222").body["message"],
                  "Código de verificación incorrecto")
            << i;
    }
    // The sixth attempt comes 6 times 20, or 120, seconds after the challenge was issued, well
    // within its 300. Its code is right and the answer is 401, not 429, so what refuses it is the
    // count of wrong codes.
    f_->advance(20);
    r = code_step("medico@norte.test", other, code(e.secret));
    EXPECT_EQ(r.status, 401);
    // The answer must not ask for another code, because this challenge cannot accept one; the
    // client has to go back to the password. A missing field passes as false.
    EXPECT_EQ(r.body.value("requiere_codigo", false), false);
}

// A session alone does not turn the step on: starting takes the account's password, counted by
// the sign-in throttle as a sign-in is, and nothing is pending until it was right.
TEST_P(DosPasosTest, TurningItOnTakesThePasswordUnderTheSignInThrottle) {
    start({}, {.free_failures = 2, .first_wait = 4, .max_wait = 30});
    const std::string token = f_->login("medico@norte.test", kPass)["api_token"];
    struct Case {
        std::optional<json> body;
        int status;
        std::string message;
    };
    // The rows run in order against one account and build on each other. The three 400s do not
    // count as failures: if they did, the throttle would answer 429 before the wrong passwords got
    // their 401s. Those three then use up the two free failures and start the wait that meets the
    // right password.
    const std::vector<Case> refused = {
        {std::nullopt, 400, "Ingrese su contraseña para activar la verificación en dos pasos"},
        {json{{"password", ""}}, 400,
         "Ingrese su contraseña para activar la verificación en dos pasos"},
        {json{{"password", 12345}}, 400,
         "Ingrese su contraseña para activar la verificación en dos pasos"},
        {json{{"password", "otra-clave-9"}}, 401, "Contraseña incorrecta"},
        {json{{"password", "otra-clave-8"}}, 401, "Contraseña incorrecta"},
        {json{{"password", "otra-clave-7"}}, 401, "Contraseña incorrecta"},
        {json{{"password", kPass}}, 429,
         "Demasiados intentos fallidos. Esperá unos segundos antes de volver a intentar."},
    };
    ::testing::internal::CaptureStdout();
    // No refusal may carry the secret in either form, on its own or inside the otpauth address.
    for (const auto &c : refused) {
        const auto r = f_->call("POST", "/api/auth/2fa/iniciar", c.body, token);
        EXPECT_EQ(r.status, c.status) << (c.body ? c.body->dump() : "sin cuerpo");
        EXPECT_EQ(r.body["message"], c.message);
        EXPECT_FALSE(r.body.contains("secreto"));
        EXPECT_FALSE(r.body.contains("otpauth"));
    }
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Activación de la verificación rechazada (contraseña): medico@norte.test "
                       "desde 127.0.0.1"),
              std::string::npos)
        << log;
    // The three wrong passwords share this beginning, so one search covers them all.
    EXPECT_EQ(log.find("otra-clave"), std::string::npos);
    // Nothing was left pending to confirm, and the same throttle slows the sign-in.
    auto r = f_->call("POST", "/api/auth/2fa/confirmar", json{{"codigo", "123456"}}, token);
    EXPECT_EQ(r.body["message"], "Primero inicie la activación de la verificación en dos pasos");
    EXPECT_EQ(password_step("medico@norte.test").status, 429);

    // After the 4-second wait the same session and password get through, so the refusals neither
    // ended the session nor blocked the account for longer.
    f_->advance(4);
    r = f_->call("POST", "/api/auth/2fa/iniciar", json{{"password", kPass}}, token);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["secreto"].get<std::string>().size(), 32u);
}

TEST_P(DosPasosTest, TurningItOffTakesThePasswordAndACode) {
    const auto e = enrol("medico@norte.test");
    const std::string desafio = password_step("medico@norte.test").body["desafio"];
    const std::string token =
        code_step("medico@norte.test", desafio, code(e.secret)).body["api_token"];
    ASSERT_FALSE(token.empty());
    // The sign-in just above spent this step's code. Without the move the row with a wrong
    // password would also carry a used code, and would not show which of the two was refused.
    f_->advance(30);
    struct Case {
        json body;
        int status;
    };
    // Something missing is 400 and something wrong is 401. Each 401 row has one correct half, so
    // neither the password nor the code is enough alone.
    const std::vector<Case> refused = {
        {json::object(), 400},
        {{{"password", kPass}}, 400},
        {{{"password", "otra-clave-9"}, {"codigo", code(e.secret)}}, 401},
        {{{"password", kPass}, {"codigo", "000000"}}, 401},
    };
    for (const auto &c : refused) {
        const auto r = f_->call("POST", "/api/auth/2fa/desactivar", c.body, token);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        EXPECT_EQ(r.body["success"], false);
    }
    EXPECT_EQ(password_step("medico@norte.test").status, 401) << "still on";
    // A recovery code is accepted in place of a time code, so a user who lost the device can still
    // turn the step off.
    const auto r = f_->call("POST", "/api/auth/2fa/desactivar",
                            json{{"password", kPass}, {"codigo", e.recovery[0]}}, token);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(password_step("medico@norte.test").status, 200);
    // The answer is about the step and not about the session, so the token outlived turning it
    // off, unlike after an administrator's reset.
    EXPECT_EQ(f_->call("POST", "/api/auth/2fa/desactivar",
                       json{{"password", kPass}, {"codigo", code(e.secret)}}, token)
                  .body["message"],
              "La verificación en dos pasos no está activada");
    // Turned on again, the old recovery codes are gone.
    const auto again = enrol("medico@norte.test");
    const std::string d = password_step("medico@norte.test").body["desafio"];
    // This old code was never used, so it is refused because the new enrolment replaced the set.
    // The same challenge then accepts a code from the new set.
    EXPECT_EQ(code_step("medico@norte.test", d, e.recovery[1]).status, 401);
    EXPECT_EQ(code_step("medico@norte.test", d, again.recovery[1]).status, 200);
}

TEST_P(DosPasosTest, AnAdministratorOfTheGroupResetsIt) {
    enrol("medico@norte.test");
    const auto admin_sur = enrol("admin@sur.test");
    const std::string desafio = password_step("admin@sur.test").body["desafio"];
    const std::string sur_token =
        code_step("admin@sur.test", desafio, code(admin_sur.secret)).body["api_token"];
    // The doctor's session, opened before the reset.
    const auto doctor = enrol("secre@norte.test");
    const std::string d = password_step("secre@norte.test").body["desafio"];
    const std::string secre_token =
        code_step("secre@norte.test", d, code(doctor.secret)).body["api_token"];
    ASSERT_FALSE(secre_token.empty());

    struct Case {
        std::string token;
        std::string target;
        int status;
    };
    const std::string admin = f_->login("admin@norte.test", kPass)["api_token"];
    const std::string medico = f_->login("medico@sur.test", kPass)["api_token"];
    // The order of the checks shows in the statuses: 401 without a valid session, 403 without the
    // administrator's role, then 404. An account of another group gets the same 404 as one that
    // does not exist. The %40 is the @ encoded for the path.
    const std::vector<Case> refused = {
        {"", "medico%40norte.test", 401},
        {std::string(64, 'a'), "medico%40norte.test", 401},
        {medico, "medico%40norte.test", 403},
        {secre_token, "medico%40norte.test", 403},
        {sur_token, "medico%40norte.test", 404}, // another group
        {admin, "nadie%40norte.test", 404},
        {admin, "admin%40norte.test", 400}, // one's own goes off from "Mi cuenta"
    };
    for (const auto &c : refused) {
        const auto r = f_->call("POST", "/api/usuarios/" + c.target + "/2fa/restablecer",
                                std::nullopt, c.token);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body["success"], false);
        EXPECT_FALSE(r.body.value("message", "").empty());
    }
    // The password is correct, so 401 can only mean that a code is still asked for.
    EXPECT_EQ(password_step("medico@norte.test").status, 401) << "nothing was reset";

    ::testing::internal::CaptureStdout();
    const auto r =
        f_->call("POST", "/api/usuarios/secre%40norte.test/2fa/restablecer", std::nullopt, admin);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["message"], "Verificación en dos pasos restablecida para secre@norte.test");
    EXPECT_NE(log.find("Verificación en dos pasos restablecida: secre@norte.test por "
                       "admin@norte.test desde 127.0.0.1"),
              std::string::npos)
        << log;
    // The user's sessions ended; the password alone signs in again.
    EXPECT_EQ(f_->call("GET", "/api/auth/estado", std::nullopt, secre_token).status, 401);
    EXPECT_EQ(password_step("secre@norte.test").status, 200);
    EXPECT_EQ(password_step("medico@norte.test").status, 401) << "only the one named";
}

TEST_P(DosPasosTest, TheOperatorResetsItFromTheCommandLine) {
    const auto e = enrol("admin@norte.test");
    const std::string d = password_step("admin@norte.test").body["desafio"];
    const std::string token = code_step("admin@norte.test", d, code(e.secret)).body["api_token"];
    std::map<std::string, std::string> env;
    // The command runs as a separate process and has to reach the same storage as the fixture. On
    // SQLite the data directory is enough; otherwise it also needs the schema's connection string.
    if (GetParam() != Backend::sqlite)
        env["CENTRAL_DATABASE_URL"] = schema_->dsn();
    TempDir logs;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;
    };
    // Exit status 2 is for wrong usage, 1 for an account that does not exist and 0 for success.
    // The last row writes the address with capitals, and the output shows it in lower case.
    // Success comes last because it changes the account.
    const std::vector<Case> cases = {
        {{"2fa-restablecer"}, 2, "Uso: 2fa-restablecer --email EMAIL"},
        {{"2fa-restablecer", "--email", "nadie@norte.test"}, 1, "No existe la cuenta"},
        {{"2fa-restablecer", "--email", "Admin@Norte.test"},
         0,
         "Verificación en dos pasos restablecida para admin@norte.test"},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::vector<std::string> argv{central_program(), "--data-dir", f_->data_dir()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Each run writes its own log, run-1.log to run-3.log, so that text from an earlier run
        // cannot satisfy a later search.
        const std::string log = logs.file("run-" + std::to_string(++n) + ".log");
        EXPECT_EQ(run_program(argv, env, "", log), c.status) << read_all(log);
        EXPECT_NE(read_all(log).find(c.output), std::string::npos) << read_all(log);
    }
    // The change was made by another process while the fixture's server was running, so these two
    // checks also show that the server takes the step and its sessions from storage and not from a
    // copy in memory.
    EXPECT_EQ(password_step("admin@norte.test").status, 200);
    EXPECT_EQ(f_->call("GET", "/api/auth/estado", std::nullopt, token).status, 401);
}

TEST_P(DosPasosTest, PolicyAsksAdministratorsToEnrol) {
    start({{"CENTRAL_2FA_ADMINISTRADORES", "obligatorio"}});
    auto r = password_step("admin@norte.test");
    // The policy does not refuse the sign-in, since an administrator needs a session in order to
    // enrol. It marks the session instead, and marks administrators only.
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["user_data"]["requiere_enrolamiento"], true);
    EXPECT_EQ(password_step("medico@norte.test").body["user_data"]["requiere_enrolamiento"], false);
    const std::string token = r.body["api_token"];
    EXPECT_EQ(
        f_->call("GET", "/api/auth/estado", std::nullopt, token).body["requiere_enrolamiento"],
        true);
    // enrol opens a session of its own, yet the earlier token's state changes as well: the
    // requirement is worked out from the account at each call and not fixed at sign-in.
    const auto e = enrol("admin@norte.test");
    EXPECT_EQ(
        f_->call("GET", "/api/auth/estado", std::nullopt, token).body["requiere_enrolamiento"],
        false);
    const std::string d = password_step("admin@norte.test").body["desafio"];
    r = code_step("admin@norte.test", d, code(e.secret));
    EXPECT_EQ(r.body["user_data"]["requiere_enrolamiento"], false);
    // Under the policy an administrator cannot turn it off alone.
    f_->advance(30);
    // Password and code are both valid and the code is fresh, so the 403 comes from the policy
    // alone.
    r = f_->call("POST", "/api/auth/2fa/desactivar",
                 json{{"password", kPass}, {"codigo", code(e.secret)}}, r.body["api_token"]);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(password_step("admin@norte.test").status, 401) << "still on";
}

// The policy is the server's own: until the administrator enrols, the token of a password-only
// sign-in opens the enrolment, the session's state and sign-out, nothing else; and that sign-in
// carries neither the clinic's database credentials nor an upload token, even on the clinic's
// registered server.
TEST_P(DosPasosTest, PolicyHoldsAnAdministratorsTokenToTheEnrolment) {
    start({{"CENTRAL_2FA_ADMINISTRADORES", "obligatorio"}});
    f_->clinic("este", "Clínica Este",
               central::DbCredentials{"db.este.example", "5432", "este", "pge", "PgSecreta-123"});
    f_->account("admin@este.test", kPass, "admin", "este");
    f_->account("medico@este.test", kPass, "medico", "este");
    const auto alta = f_->service().alta_servidor("este", "srv-este", "Servidor del frente");
    ASSERT_TRUE(alta.ok) << alta.message;
    // A sign-in of the administrator from the clinic's registered server.
    auto on_server = [&](json step) {
        json body = {{"email", "admin@este.test"},
                     {"hardware_id", "ostrevia-desktop"},
                     {"installation_id", "srv-este"},
                     {"servidor_secreto", *alta.value}};
        body.update(step);
        return f_->call("POST", "/api/auth/login", body);
    };
    auto r = on_server({{"password", kPass}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["user_data"]["requiere_enrolamiento"], true);
    // This clinic has credentials and the call comes from its registered server, so their absence
    // is due to the pending enrolment. The end of the test shows the same server receiving them.
    EXPECT_FALSE(r.body.contains("db_credentials")) << r.body.dump();
    EXPECT_FALSE(r.body.contains("backup_token"));
    const std::string token = r.body["api_token"];

    struct Call {
        const char *method;
        std::string path;
        std::optional<json> body;
    };
    const std::string medico = "/api/usuarios/medico%40este.test";
    // Calls that an enrolled administrator could use to read or change users, servers and upload
    // tokens. A new administrator route that the held token must not reach belongs in this list.
    const std::vector<Call> held = {
        {"GET", "/api/clinicas/este/usuarios", std::nullopt},
        {"POST", "/api/clinicas/este/usuarios",
         json{{"email", "otro@este.test"}, {"password", "clave-nueva-1"}, {"role", "admin"}}},
        {"POST", medico + "/2fa/restablecer", std::nullopt},
        {"POST", medico + "/cambiar_password", json{{"new_password", "clave-nueva-1"}}},
        {"POST", medico + "/toggle_activo", json{{"activo", false}}},
        {"POST", medico + "/eliminar", std::nullopt},
        {"GET", "/api/clinicas/este/servidores", std::nullopt},
        {"POST", "/api/clinicas/este/servidores",
         json{{"installation_id", "intrusa"}, {"nombre", "Computadora intrusa"}}},
        {"POST", "/api/clinicas/este/servidores/srv-este/revocar", std::nullopt},
        {"POST", "/api/clinicas/este/backup_token/revocar", std::nullopt},
        {"POST", "/api/clinicas/este/backup_tokens/revocar_todos", std::nullopt},
    };
    for (const auto &c : held) {
        const auto answer = f_->call(c.method, c.path, c.body, token);
        EXPECT_EQ(answer.status, 403) << c.method << " " << c.path << " " << answer.body.dump();
        // The flag tells the client that the enrolment is what is missing, as opposed to a 403 for
        // lack of the role.
        EXPECT_EQ(answer.body["requiere_enrolamiento"], true) << c.path;
    }
    // None of them changed anything.
    EXPECT_EQ(password_step("medico@este.test").status, 200);
    for (const auto &a : f_->service().cuentas())
        EXPECT_NE(a.email, "otro@este.test");
    const auto servers = f_->service().servidores("este");
    ASSERT_TRUE(servers.ok);
    // One server means that "intrusa" was not registered. The check is ASSERT because the next
    // line reads the first element.
    ASSERT_EQ(servers.value->size(), 1u);
    EXPECT_FALSE((*servers.value)[0].revocado);

    // The session's state and the enrolment are open to the token; once enrolled, all of it.
    r = f_->call("GET", "/api/auth/estado", std::nullopt, token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body["requiere_enrolamiento"], true);
    r = f_->call("POST", "/api/auth/2fa/iniciar", json{{"password", kPass}}, token);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const std::string secret = r.body["secreto"];
    r = f_->call("POST", "/api/auth/2fa/confirmar", json{{"codigo", code(secret)}}, token);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    f_->advance(30);
    // The token that was held now opens the list of users, so enrolling lifts the restriction
    // without a new sign-in.
    EXPECT_EQ(f_->call("GET", "/api/clinicas/este/usuarios", std::nullopt, token).status, 200);
    // Signed in with the code, the registered server receives the clinic's credentials.
    r = on_server({{"password", kPass}});
    ASSERT_EQ(r.status, 401);
    // The challenge is read from the previous answer before r is overwritten. The code is fresh
    // because the clock moved on after the confirmation.
    r = on_server({{"desafio", r.body["desafio"]}, {"codigo", code(secret)}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["db_credentials"]["password"], "PgSecreta-123");
    EXPECT_TRUE(r.body.contains("backup_token"));
    EXPECT_EQ(f_->call("POST", "/api/auth/logout", std::nullopt, token).status, 200);
}

// Sign-out is open to a held token too.
TEST_P(DosPasosTest, PolicyLetsAHeldAdministratorSignOut) {
    start({{"CENTRAL_2FA_ADMINISTRADORES", "obligatorio"}});
    const std::string token = password_step("admin@norte.test").body["api_token"];
    EXPECT_EQ(f_->call("POST", "/api/auth/logout", std::nullopt, token).status, 200);
    // The sign-out must really end the session, not just answer 200.
    EXPECT_EQ(f_->call("GET", "/api/auth/estado", std::nullopt, token).status, 401);
}

// Needs no server or storage, so it is a plain TEST and runs once instead of once per backend.
TEST(DosPasosSettingsTest, PolicyValues) {
    TempDir dir;
    for (const auto &[value, ok] : std::vector<std::pair<std::string, bool>>{
             {"obligatorio", true}, {"Obligatorio", true}, {"opcional", true}, {"si", false}}) {
        // Upper and lower case are treated alike, and an unknown value such as "si" stops the
        // loading of the configuration. Otherwise a typing mistake could leave the policy off
        // without anyone noticing.
        const auto env = Environment::from_map({{"CENTRAL_2FA_ADMINISTRADORES", value}});
        if (ok) {
            const auto c = central::CentralConfig::load(dir.path(), env);
            EXPECT_EQ(c.dos_pasos_admin_obligatorio, to_lower(value) == "obligatorio") << value;
        } else {
            EXPECT_THROW(central::CentralConfig::load(dir.path(), env), ConfigError) << value;
        }
    }
}

// The TEST_P bodies run only for the values listed here, and backend_name makes the backend part
// of each test's name.
INSTANTIATE_TEST_SUITE_P(Storage, DosPasosTest,
                         ::testing::Values(Backend::sqlite, Backend::postgres), backend_name);

} // namespace
} // namespace ostrevia::testing
