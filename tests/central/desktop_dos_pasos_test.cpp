// The desktop application's second sign-in step against the real central account server:
// enrolment on "Mi cuenta", the code step of the sign-in page, the recovery link, an
// administrator's reset from the user list and the policy for administrators.

#include <gtest/gtest.h>

#include <regex>

#include "accounts/tenant_registry.hpp"
#include "central_support.hpp"
#include "core/cloud_backup_crypto.hpp"
#include "core/totp.hpp"
#include "support/app_fixture.hpp"

namespace ostrevia::testing {
namespace {

const std::string kAdminPass = "clave-admin-1";
const std::string kDocPass = "clave-doc-12";

class DesktopDosPasos : public AppTest {
  protected:
    // Each case starts the central server with its settings, and the application on it.
    void begin(std::map<std::string, std::string> central_env) {
        central_ = std::make_unique<CentralFixture>(std::move(central_env));
        central_->clinic("c1", "Clínica Uno");
        central_->account("admin@uno.test", kAdminPass, "admin", "c1");
        central_->account("doc@uno.test", kDocPass, "medico", "c1");
        start({.env = {{"LICENSE_SERVER_URL", central_->url()}}});
    }
    std::unique_ptr<HttpClient> browser() { return server().client(); }
    static HttpResult sign_in(HttpClient &c, const std::string &user, const std::string &password) {
        return c.post_form("/iniciosesion", {{"username", user}, {"password", password}});
    }
    static HttpResult send_code(HttpClient &c, const std::string &code, bool recovery = false) {
        return c.post_form(recovery ? "/iniciosesion?recuperacion=1" : "/iniciosesion",
                           {{"paso", "codigo"}, {"codigo", code}});
    }
    Flash last_flash(HttpClient &c) {
        const auto all = server().take_flashes(c);
        return all.empty() ? Flash{} : all.back();
    }
    std::string code(const std::string &secret) { return *totp::codigo(secret, central_->now()); }

    // Turns the step on through "Mi cuenta" as the user would: the secret read from the page.
    // Gives the secret and the recovery codes the page showed; the clock then moves one step.
    std::pair<std::string, std::vector<std::string>> enrol(HttpClient &c,
                                                           const std::string &password) {
        HttpResult r = c.post_form("/cuenta/dos-pasos/iniciar", {{"password", password}});
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_NE(r.body.find("<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"qr\""),
                  std::string::npos);
        std::smatch m;
        EXPECT_TRUE(std::regex_search(r.body, m, std::regex("id=\"secreto-totp\">([A-Z2-7 ]+)<")))
            << r.body;
        std::string secret;
        for (const char ch : m.str(1)) {
            if (ch != ' ')
                secret.push_back(ch);
        }
        r = c.post_form("/cuenta/dos-pasos/confirmar", {{"codigo", code(secret)}});
        EXPECT_EQ(r.status, 200);
        std::vector<std::string> codes;
        const std::regex li("<li><code>([A-Z2-7-]{19})</code></li>");
        for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), li);
             it != std::sregex_iterator(); ++it) {
            codes.push_back((*it)[1]);
        }
        central_->advance(30);
        return {secret, codes};
    }
    std::unique_ptr<CentralFixture> central_;
};

TEST_F(DesktopDosPasos, EnrolmentOnTheAccountPage) {
    begin({});
    auto doc = browser();
    ASSERT_EQ(sign_in(*doc, "doc@uno.test", kDocPass).status, 302);
    HttpResult r = doc->get("/cuenta");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("id=\"dos-pasos-estado\">Desactivada<"), std::string::npos);
    EXPECT_NE(r.body.find(">Mi cuenta</a>"), std::string::npos) << "in the navigation";

    r = doc->post_form("/cuenta/dos-pasos/iniciar", {{"password", kDocPass}});
    ASSERT_EQ(r.status, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.body, m, std::regex("id=\"secreto-totp\">([A-Z2-7 ]+)<")));
    std::string secret = std::regex_replace(m.str(1), std::regex(" "), "");
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_NE(r.body.find("<path fill=\"#000\" d=\"M"), std::string::npos) << "the QR code";

    // A wrong code: the same secret and QR code again, nothing turned on.
    r = doc->post_form("/cuenta/dos-pasos/confirmar", {{"codigo", "000000"}, {"secreto", secret}});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("flash-danger\">Código de verificación incorrecto"), std::string::npos);
    EXPECT_NE(r.body.find(m.str(1)), std::string::npos);
    r = doc->post_form("/cuenta/dos-pasos/confirmar", {{"codigo", code(secret)}});
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Verificación en dos pasos activada"), std::string::npos);
    EXPECT_NE(r.body.find("id=\"dos-pasos-estado\">Activada<"), std::string::npos);
    const std::regex li("<li><code>([A-Z2-7-]{19})</code></li>");
    const auto n = std::distance(std::sregex_iterator(r.body.begin(), r.body.end(), li),
                                 std::sregex_iterator());
    EXPECT_EQ(n, 10);
    EXPECT_NE(r.body.find("id=\"descargar-codigos\""), std::string::npos);
    EXPECT_NE(r.body.find("id=\"imprimir-codigos\""), std::string::npos);
    const std::string first_code = std::sregex_iterator(r.body.begin(), r.body.end(), li)->str(1);

    // Shown once: the page never lists them again.
    r = doc->get("/cuenta");
    EXPECT_NE(r.body.find("id=\"dos-pasos-estado\">Activada<"), std::string::npos);
    EXPECT_EQ(r.body.find(first_code), std::string::npos);
    EXPECT_EQ(r.body.find("secreto-totp"), std::string::npos);

    // Turning it off takes the password and a code.
    central_->advance(30);
    doc->post_form("/cuenta/dos-pasos/desactivar",
                   {{"password", "otra-clave-9"}, {"codigo", code(secret)}});
    EXPECT_EQ(last_flash(*doc), (Flash{"danger", "Contraseña o código incorrectos"}));
    doc->post_form("/cuenta/dos-pasos/desactivar",
                   {{"password", kDocPass}, {"codigo", first_code}});
    EXPECT_EQ(last_flash(*doc), (Flash{"success", "Verificación en dos pasos desactivada"}));
    EXPECT_EQ(sign_in(*browser(), "doc@uno.test", kDocPass).status, 302);

    // Anonymous: the page asks for a sign-in.
    EXPECT_EQ(browser()->get("/cuenta").status, 302);
}

// A bare session does not turn the step on: the form asks for the password, which the central
// server checks; nothing of an enrolment is shown until it was right. The same holds for the
// enrolment the policy asks of an administrator right after signing in.
TEST_F(DesktopDosPasos, TurningItOnAsksForThePassword) {
    begin({{"CENTRAL_2FA_ADMINISTRADORES", "obligatorio"}});
    auto doc = browser();
    ASSERT_EQ(sign_in(*doc, "doc@uno.test", kDocPass).status, 302);
    auto admin = browser();
    ASSERT_EQ(sign_in(*admin, "admin@uno.test", kAdminPass).status, 302);
    for (HttpClient *c : {doc.get(), admin.get()}) {
        const std::string page = c->get("/cuenta").body;
        const auto form = page.find("id=\"form-iniciar-dos-pasos\"");
        ASSERT_NE(form, std::string::npos);
        EXPECT_NE(page.find("name=\"password\" type=\"password\" required "
                            "autocomplete=\"current-password\"",
                            form),
                  std::string::npos);
    }
    struct Case {
        Form form;
        Flash flash;
    };
    const std::vector<Case> refused = {
        {{}, {"warning", "Ingrese su contraseña para activar la verificación en dos pasos"}},
        {{{"password", "  "}},
         {"warning", "Ingrese su contraseña para activar la verificación en dos pasos"}},
        {{{"password", "otra-clave-9"}}, {"danger", "Contraseña incorrecta"}},
    };
    for (HttpClient *c : {doc.get(), admin.get()}) {
        for (const auto &k : refused) {
            const HttpResult r = c->post_form("/cuenta/dos-pasos/iniciar", k.form);
            EXPECT_EQ(r.status, 302);
            EXPECT_EQ(r.header("location"), "/cuenta");
            EXPECT_EQ(last_flash(*c), k.flash);
            EXPECT_EQ(c->get("/cuenta").body.find("secreto-totp"), std::string::npos);
        }
        // Nothing is pending: a code cannot confirm anything.
        c->post_form("/cuenta/dos-pasos/confirmar", {{"codigo", "123456"}});
        EXPECT_EQ(
            last_flash(*c),
            (Flash{"danger", "Primero inicie la activación de la verificación en dos pasos"}));
    }
    // The right password starts it, for the doctor and for the administrator held to enrol.
    EXPECT_EQ(enrol(*doc, kDocPass).second.size(), 10u);
    EXPECT_EQ(enrol(*admin, kAdminPass).second.size(), 10u);
    EXPECT_EQ(admin->get("/admin/").status, 200);
}

TEST_F(DesktopDosPasos, SignInAsksForTheCodeAndKeepsThePasswordOnTheServer) {
    begin({});
    auto admin = browser();
    ASSERT_EQ(sign_in(*admin, "admin@uno.test", kAdminPass).status, 302);
    const auto [secret, codes] = enrol(*admin, kAdminPass);
    ASSERT_EQ(codes.size(), 10u);
    admin->get("/logout");
    const auto before = tenant_registry::obtener_backup_token("c1");
    ASSERT_TRUE(before);

    auto c = browser();
    HttpResult r = sign_in(*c, "admin@uno.test", kAdminPass);
    ASSERT_EQ(r.status, 200) << "the code step, on the same page";
    EXPECT_NE(r.body.find("flash-info\">Ingrese el código de verificación<"), std::string::npos);
    EXPECT_NE(r.body.find("admin@uno.test"), std::string::npos);
    EXPECT_NE(r.body.find("autocomplete=\"one-time-code\" inputmode=\"numeric\""),
              std::string::npos);
    EXPECT_NE(r.body.find(">Usar un código de recuperación</a>"), std::string::npos);
    // The password is in neither the page nor a cookie: the server holds it.
    EXPECT_EQ(r.body.find(kAdminPass), std::string::npos);
    for (const auto &cookie : r.set_cookies())
        EXPECT_EQ(cookie.find(kAdminPass), std::string::npos);
    EXPECT_FALSE(server().session(*c).contains("password"));
    EXPECT_EQ(c->get("/dashboard").status, 302) << "not signed in yet";

    // An empty code is asked again (not "complete todos los campos"); a wrong one says so.
    r = send_code(*c, "");
    EXPECT_NE(r.body.find("flash-warning\">Ingrese el código de verificación<"), std::string::npos);
    r = send_code(*c, "000000");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("flash-danger\">Código de verificación incorrecto<"), std::string::npos);
    EXPECT_NE(r.body.find("id=\"form-codigo\""), std::string::npos);

    r = send_code(*c, code(secret));
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.header("location"), "/admin/");
    EXPECT_EQ(last_flash(*c).second, "Bienvenido, conectado a Clínica Uno");
    // The new upload token was stored with the backup key derived from the password typed in
    // the first step.
    const auto token = tenant_registry::obtener_backup_token("c1");
    ASSERT_TRUE(token);
    EXPECT_NE((*token)["token"], (*before)["token"]);
    EXPECT_EQ((*token)["clave_derivada"],
              cloud_backup_crypto::derivar_clave(kAdminPass, (*token)["kdf_salt"]));
    // The pending sign-in is gone with its password.
    r = send_code(*browser(), code(secret));
    EXPECT_NE(r.body.find("La verificación venció"), std::string::npos);
}

// The sign-in page allows ten posts a minute per address: the recovery link has a case of its own.
TEST_F(DesktopDosPasos, RecoveryLinkSignsInOncePerCode) {
    begin({});
    auto admin = browser();
    ASSERT_EQ(sign_in(*admin, "admin@uno.test", kAdminPass).status, 302);
    const auto [secret, codes] = enrol(*admin, kAdminPass);
    ASSERT_EQ(codes.size(), 10u);
    HttpResult r;
    auto d = browser();
    sign_in(*d, "admin@uno.test", kAdminPass);
    r = d->get("/iniciosesion?recuperacion=1");
    EXPECT_NE(r.body.find("<label for=\"codigo\">Código de recuperación</label>"),
              std::string::npos);
    EXPECT_EQ(send_code(*d, codes[2], true).status, 302);
    auto e = browser();
    sign_in(*e, "admin@uno.test", kAdminPass);
    r = send_code(*e, codes[2], true);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("flash-danger\">Código de verificación incorrecto<"), std::string::npos);
    // "Volver a empezar" drops the pending sign-in.
    r = e->get("/iniciosesion?cancelar=1");
    EXPECT_NE(r.body.find("id=\"password\""), std::string::npos);
    r = send_code(*e, codes[3], true);
    EXPECT_NE(r.body.find("La verificación venció"), std::string::npos);
}

TEST_F(DesktopDosPasos, AdministratorResetsAUserFromTheList) {
    begin({});
    auto doc = browser();
    ASSERT_EQ(sign_in(*doc, "doc@uno.test", kDocPass).status, 302);
    enrol(*doc, kDocPass);
    auto admin = browser();
    ASSERT_EQ(sign_in(*admin, "admin@uno.test", kAdminPass).status, 302);
    HttpResult r = admin->get("/admin/");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<th>Verificación en dos pasos</th>"), std::string::npos);
    const auto row = r.body.find("<td>doc@uno.test</td>");
    ASSERT_NE(row, std::string::npos);
    const std::string doc_row = r.body.substr(row, r.body.find("</tr>", row) - row);
    EXPECT_NE(doc_row.find("<span class=\"ok\">Activada</span>"), std::string::npos);
    EXPECT_NE(doc_row.find(">Restablecer verificación en dos pasos</button>"), std::string::npos);
    EXPECT_EQ(sign_in(*browser(), "doc@uno.test", kDocPass).status, 200) << "asks for the code";

    admin->post_form("/admin/usuarios/doc%40uno.test/restablecer_2fa", {});
    EXPECT_EQ(last_flash(*admin), (Flash{"success", "Verificación en dos pasos restablecida"}));
    EXPECT_EQ(sign_in(*browser(), "doc@uno.test", kDocPass).status, 302);
    // A doctor's session cannot reset anyone.
    EXPECT_EQ(doc->post_form("/admin/usuarios/admin%40uno.test/restablecer_2fa", {}).status, 403);
}

TEST_F(DesktopDosPasos, PolicyKeepsAnAdministratorOnTheAccountPageUntilEnrolled) {
    begin({{"CENTRAL_2FA_ADMINISTRADORES", "obligatorio"}});
    auto admin = browser();
    ASSERT_EQ(sign_in(*admin, "admin@uno.test", kAdminPass).status, 302);
    for (const std::string path : {"/admin/", "/turnero", "/admin/backups"}) {
        const HttpResult r = admin->get(path);
        EXPECT_EQ(r.status, 302) << path;
        EXPECT_EQ(r.header("location"), "/cuenta") << path;
    }
    HttpResult r = admin->get("/cuenta");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("id=\"aviso-enrolamiento\""), std::string::npos);
    EXPECT_EQ(admin->get("/static/css/ostrevia.css").status, 200);
    enrol(*admin, kAdminPass);
    r = admin->get("/admin/");
    EXPECT_EQ(r.status, 200);
    // The same sign-in's token now works on the central server too.
    EXPECT_EQ(r.body.find("No se pudo obtener la lista de usuarios"), std::string::npos);
    admin->post_form("/admin/usuarios/crear", {{"username", "sec@uno.test"},
                                               {"password", "clave-sec-12"},
                                               {"role", "secretaria"},
                                               {"medico_asignado", "doc@uno.test"}});
    EXPECT_EQ(last_flash(*admin), (Flash{"success", "Usuario sec@uno.test creado correctamente"}));
    // A doctor is not held back.
    auto doc = browser();
    ASSERT_EQ(sign_in(*doc, "doc@uno.test", kDocPass).status, 302);
    EXPECT_EQ(doc->get("/dashboard").status, 200);
}

} // namespace
} // namespace ostrevia::testing
