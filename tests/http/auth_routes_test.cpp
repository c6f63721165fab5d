#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "accounts/auth.hpp"
#include "accounts/auth_routes.hpp"
#include "accounts/tenant_registry.hpp"
#include "core/cloud_backup_crypto.hpp"
#include "core/settings.hpp"
#include "support/app_fixture.hpp"

namespace ostrevia {
namespace {

using json = nlohmann::ordered_json;
using testing::HttpClient;
using testing::HttpResult;
using testing::PeerAnswer;

json login_reply(const std::string &role, const json &clinica_id = "clin-1",
                 const std::string &grupo = "g-sur") {
    return {{"success", true},
            {"db_credentials", json::object()},
            {"user_data",
             {{"clinica_id", clinica_id},
              {"email", "ana@clinica.test"},
              {"role", role},
              {"display_name", "Dra. Ana Pérez"},
              {"notas", "notas"},
              {"consultorio", "Consultorio 3"},
              {"medico_asignado", nullptr},
              {"clinica_nombre", "Clínica del Sur"},
              {"grupo_id", grupo},
              {"clinicas", json::array({{{"id", clinica_id}, {"nombre", "Clínica del Sur"}},
                                        {{"id", "norte"}, {"nombre", "Clínica Norte"}}})}}},
            {"api_token", "api-tok"}};
}

// The application against a scripted central server; sign-in as each case requires.
class SignInTest : public testing::AppTest {
  protected:
    void SetUp() override { start({.scripted_central = true}); }

    // Restarts the application with its central server at `license_url`.
    void restart_with_central_at(const std::string &license_url) {
        restart({{"LICENSE_SERVER_URL", license_url}});
    }

    void central_answers(const json &reply, int status = 200) {
        central().answer("POST", "/api/auth/login", {status, reply.dump(), "application/json", {}});
    }

    HttpResult sign_in(const std::string &user = "ana@clinica.test",
                       const std::string &password = " secreto ") {
        return client_->post_form("/iniciosesion", {{"username", user}, {"password", password}});
    }

    // The id kept in the data folder, as stored (without the line end).
    std::string installation_id() {
        std::ifstream in(config().DATA_DIR + "/.installation_id");
        std::string id;
        std::getline(in, id);
        return id;
    }

    std::string sent_installation_id() {
        const auto sent = json::parse(central().requests().back().body, nullptr, false);
        return sent.value("installation_id", "");
    }
};

TEST_F(SignInTest, AdministratorSignsInWithEverything) {
    json reply = login_reply("admin");
    reply["db_credentials"] = {{"user", "clin user"},
                               {"password", "p@s/s w"},
                               {"host", "db.example"},
                               {"port", 6543},
                               {"database", "clin_db"}};
    const std::string salt = cloud_backup_crypto::generar_salt();
    reply["backup_token"] = "up-tok";
    reply["kdf_salt"] = salt;
    central_answers(reply);

    const HttpResult r = sign_in();
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.header("location"), "/admin/");
    const auto sent = json::parse(central().requests().back().body);
    EXPECT_EQ(sent, (json{{"email", "ana@clinica.test"},
                          {"password", "secreto"},
                          {"hardware_id", "ostrevia-desktop"},
                          {"installation_id", installation_id()}}));

    const json s = session();
    EXPECT_EQ(s["_user_id"], "ana@clinica.test");
    EXPECT_EQ(s["db_url"], "postgresql://clin%20user:p%40s%2Fs%20w@db.example:6543/clin_db");
    EXPECT_EQ(s["license_token"], "api-tok");
    EXPECT_EQ(s["role"], "admin");
    EXPECT_EQ(s["is_admin"], true);
    EXPECT_EQ(s["display_name"], "Dra. Ana Pérez");
    EXPECT_EQ(s["active_clinica_id"], "clin-1");
    EXPECT_EQ(s["active_clinica_nombre"], "Clínica del Sur");
    EXPECT_EQ(s["consultorio"], "Consultorio 3");
    EXPECT_EQ(flashes(), (std::vector<std::pair<std::string, std::string>>{
                             {"success", "Bienvenido, conectado a Clínica del Sur"}}));
    EXPECT_TRUE(client_->cookie("remember_token").has_value());

    const auto staff = tenant_registry::obtener_staff("clin-1", "ana@clinica.test");
    ASSERT_TRUE(staff);
    EXPECT_EQ((*staff)["display_name"], "Dra. Ana Pérez");
    EXPECT_EQ((*staff)["role"], "admin");
    const auto backup = tenant_registry::obtener_backup_token("clin-1");
    ASSERT_TRUE(backup);
    EXPECT_EQ((*backup)["token"], "up-tok");
    EXPECT_EQ((*backup)["clave_derivada"], cloud_backup_crypto::derivar_clave("secreto", salt));
    EXPECT_EQ(settings::get("primary_clinica_id"), json("clin-1"));

    // Signed in, the sign-in page sends the user on.
    EXPECT_EQ(client_->get("/iniciosesion").header("location"), "/admin/");
    EXPECT_EQ(client_->get("/").header("location"), "/admin/");
}

TEST_F(SignInTest, NumericClinicAndMissingNamesAndNoCredentials) {
    json reply = login_reply("admin", 7);
    reply["user_data"].erase("clinica_nombre");
    reply["user_data"]["display_name"] = "";
    reply["db_credentials"] = {{"user", "u"}, {"password", ""}, {"host", "h"}, {"database", "d"}};
    reply["backup_token"] = "up-tok"; // without kdf_salt: nothing cached
    central_answers(reply);
    ASSERT_EQ(sign_in().status, 302);
    const json s = session();
    EXPECT_EQ(s["active_clinica_id"], "7");
    EXPECT_EQ(s["active_clinica_nombre"], "Mi Clínica");
    EXPECT_EQ(s["display_name"], "notas");
    EXPECT_FALSE(s.contains("db_url"));
    EXPECT_EQ(settings::get("primary_clinica_id"), json("7"));
    EXPECT_FALSE(tenant_registry::obtener_backup_token("7").has_value());
    EXPECT_EQ(last_flash().second, "Bienvenido, conectado a Mi Clínica");
}

TEST_F(SignInTest, InvalidSaltStillSignsInWithAWarning) {
    json reply = login_reply("admin");
    reply["backup_token"] = "up-tok";
    reply["kdf_salt"] = "no+es/base64url";
    central_answers(reply);
    ASSERT_EQ(sign_in().status, 302);
    EXPECT_EQ(session()["role"], "admin");
    EXPECT_FALSE(tenant_registry::obtener_backup_token("clin-1").has_value());
    const auto shown = flashes();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].first, "warning");
}

TEST_F(SignInTest, RefusalsAndBrokenRepliesNeverSignIn) {
    struct Case {
        PeerAnswer answer;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{200, R"({"success": false, "message": "Contraseña incorrecta"})", "application/json", {}},
         "Contraseña incorrecta"},
        {{200, R"({"success": false})", "application/json", {}}, "Error de autenticación"},
        {{401, R"({"success": false, "message": "Cuenta desactivada"})", "application/json", {}},
         "Cuenta desactivada"},
        {{403, R"({"success": false})", "application/json", {}}, "Acceso denegado"},
        {{500, "<h1>Internal Server Error</h1>", "text/html", {}},
         "Error del servidor de licencias"},
        {{200, "esto no es JSON", "text/plain", {}},
         "El servidor central respondió de forma inesperada. Intentá de nuevo más tarde."},
        {{200, R"({"success": true, "api_token": "x"})", "application/json", {}},
         "El servidor central envió una respuesta incompleta. Intentá de nuevo más tarde."},
        {{200,
          R"({"success": true, "user_data": {"clinica_id": "c", "email": "a@b"}})",
          "application/json",
          {}},
         "El servidor central envió una respuesta incompleta. Intentá de nuevo más tarde."},
        {{200,
          R"({"success": true, "user_data": {"clinica_id": "c", "email": "a@b", "role": "admin"}})",
          "application/json",
          {}},
         "El servidor central envió una respuesta incompleta. Intentá de nuevo más tarde."},
    };
    for (const auto &c : cases) {
        client_->clear_cookies();
        central().answer("POST", "/api/auth/login", c.answer);
        const HttpResult r = sign_in();
        EXPECT_EQ(r.status, 200) << c.answer.body;
        EXPECT_NE(r.body.find("flash-danger\">" + c.message + "<"), std::string::npos)
            << c.answer.body;
        EXPECT_FALSE(session().contains("role")) << c.answer.body;
        EXPECT_FALSE(session().contains("license_token")) << c.answer.body;
    }
    EXPECT_EQ(settings::get("primary_clinica_id"), json(""));
}

TEST_F(SignInTest, EmptyFieldsAndInsecureAddressSendNothing) {
    HttpResult r = sign_in("  ", "x");
    EXPECT_NE(r.body.find("flash-warning\">Por favor complete todos los campos<"),
              std::string::npos);
    r = sign_in("ana@clinica.test", "   ");
    EXPECT_NE(r.body.find("Por favor complete todos los campos"), std::string::npos);

    restart_with_central_at("http://central.example.org:8080");
    r = sign_in();
    EXPECT_NE(r.body.find("Configuración insegura: LICENSE_SERVER_URL debe ser https:// en "
                          "producción (evita mandar "
                          "contraseñas sin cifrar por la red)."),
              std::string::npos);
    EXPECT_TRUE(central().requests().empty());

    // Plain HTTP to this computer is allowed, whatever the case of the scheme.
    central_answers(login_reply("admin"));
    restart_with_central_at("HTTP://localhost:" + std::to_string(central().port()));
    EXPECT_EQ(sign_in().status, 302);
    EXPECT_EQ(central().requests().size(), 1u);
}

TEST_F(SignInTest, UnreachableServer) {
    const int closed = testing::unused_port();
    restart_with_central_at("http://127.0.0.1:" + std::to_string(closed));
    ::testing::internal::CaptureStdout();
    const HttpResult r = sign_in();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(r.body.find("No se pudo conectar con el servidor central. Verificá tu conexión a "
                          "internet e intentá de nuevo."),
              std::string::npos);
    EXPECT_EQ(out.rfind("Error conectando con el Servidor de Licencias (http://127.0.0.1:" +
                            std::to_string(closed) + "): ",
                        0),
              0u)
        << out;
    EXPECT_EQ(out.find("secreto"), std::string::npos);
}

TEST_F(SignInTest, TenPostsAMinute) {
    central().answer("POST", "/api/auth/login",
                     {200, R"({"success": false, "message": "no"})", "application/json", {}});
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(sign_in().status, 200) << i;
    EXPECT_EQ(sign_in().status, 429);
    EXPECT_EQ(client_->get("/iniciosesion").status, 200);
    EXPECT_EQ(central().requests().size(), 10u);
}

TEST_F(SignInTest, SignOutRemovesEverything) {
    json reply = login_reply("admin");
    reply["db_credentials"] = {{"user", "u"}, {"password", "p"}, {"host", "h"}, {"database", "d"}};
    central_answers(reply);
    ASSERT_EQ(sign_in().status, 302);
    const HttpResult out = client_->get("/logout");
    EXPECT_EQ(out.header("location"), "/iniciosesion");
    bool remember_expired = false;
    for (const auto &c : out.set_cookies()) {
        if (c.rfind("remember_token=;", 0) == 0 && c.find("Max-Age=0") != std::string::npos &&
            c.find("Path=/") != std::string::npos) {
            remember_expired = true;
        }
    }
    EXPECT_TRUE(remember_expired);
    const json s = session();
    for (const char *key :
         {"role", "active_clinica_id", "active_clinica_nombre", "medico_asignado", "consultorio",
          "display_name", "is_admin", "db_url", "license_token", "_user_id"}) {
        EXPECT_FALSE(s.contains(key)) << key;
    }
    EXPECT_EQ(last_flash(), (testing::Flash{"info", "Sesión cerrada correctamente"}));
    EXPECT_EQ(client_->get("/admin/").status, 302);
    // The caches stay for the backup thread and the screens.
    EXPECT_TRUE(tenant_registry::obtener_staff("clin-1", "ana@clinica.test").has_value());
}

TEST_F(SignInTest, ClinicSwitching) {
    ASSERT_TRUE(auth_service().crear_clinica("norte", "Clínica Norte").ok);
    // In the users database but not among the clinics the central server listed for the group.
    ASSERT_TRUE(auth_service().crear_clinica("ajena", "Clínica Ajena").ok);
    // Administrator: any clinic of the group; silence for any other id.
    central_answers(login_reply("admin"));
    ASSERT_EQ(sign_in().status, 302);
    HttpResult r = client_->get("/switch_clinica/norte");
    EXPECT_EQ(r.header("location"), "/admin/");
    EXPECT_EQ(session()["active_clinica_id"], "norte");
    EXPECT_EQ(session()["active_clinica_nombre"], "Clínica Norte");
    EXPECT_EQ(last_flash(), (testing::Flash{"success", "Cambiado a clínica: Clínica Norte"}));
    for (const std::string other : {"no-existe", "ajena", "norte%21"}) {
        r = client_->get("/switch_clinica/" + other);
        EXPECT_EQ(r.header("location"), "/admin/") << other;
        EXPECT_EQ(session()["active_clinica_id"], "norte") << other;
        EXPECT_TRUE(flashes().empty()) << other;
    }

    // Anyone else: only the memberships within the group; the role follows the membership.
    client_->get("/logout");
    sign_in_as("beto@x.test", "secretaria", "clin-1", {{"grupo_id", "g-sur"}});
    ASSERT_TRUE(auth_service()
                    .asignar_usuario_clinica("beto@x.test", "ajena", "medico", std::nullopt, "C9")
                    .ok);
    r = client_->get("/switch_clinica/ajena");
    EXPECT_EQ(last_flash(), (testing::Flash{"danger", "No tienes acceso a esta clínica"}));
    EXPECT_EQ(session()["active_clinica_id"], "clin-1");
    r = client_->get("/switch_clinica/norte");
    EXPECT_EQ(r.header("location"), "/");
    EXPECT_EQ(last_flash(), (testing::Flash{"danger", "No tienes acceso a esta clínica"}));
    EXPECT_EQ(session()["active_clinica_id"], "clin-1");
    ASSERT_TRUE(auth_service()
                    .asignar_usuario_clinica("beto@x.test", "norte", "medico", std::nullopt, "C2")
                    .ok);
    r = client_->get("/switch_clinica/norte");
    EXPECT_EQ(session()["active_clinica_id"], "norte");
    EXPECT_EQ(session()["role"], "medico");
    EXPECT_EQ(session()["consultorio"], "C2");
    EXPECT_EQ(last_flash(),
              (testing::Flash{"success", "Cambiado al espacio de trabajo: Clínica Norte"}));
}

// The clinic menu of a page: the (address, name) of each entry.
std::vector<std::pair<std::string, std::string>> clinic_menu(const std::string &page) {
    std::vector<std::pair<std::string, std::string>> out;
    static const std::regex entry(R"re(<a href="(/switch_clinica/[^"]*)"[^>]*>([^<]*)</a>)re");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), entry);
         it != std::sregex_iterator(); ++it) {
        out.emplace_back((*it)[1], (*it)[2]);
    }
    return out;
}

// The menu lists exactly the clinics a switch accepts, and every entry switches: the group's for
// an administrator (a clinic of the users database outside the group is not one), those of a
// membership within the group for anyone else. A clinic of the group that this computer does not
// hold yet has its detail page.
TEST_F(SignInTest, EveryEntryOfTheClinicMenuSwitches) {
    ASSERT_TRUE(auth_service().crear_clinica("ajena", "Clínica Ajena").ok);
    central_answers(login_reply("admin"));
    ASSERT_EQ(sign_in().status, 302);
    flashes();
    using Menu = std::vector<std::pair<std::string, std::string>>;
    const Menu admin_menu = clinic_menu(client_->get("/admin/").body);
    EXPECT_EQ(admin_menu, (Menu{{"/switch_clinica/clin-1", "Clínica del Sur"},
                                {"/switch_clinica/norte", "Clínica Norte"}}));
    for (const auto &[url, nombre] : admin_menu) {
        client_->get(url);
        EXPECT_EQ(last_flash(), (testing::Flash{"success", "Cambiado a clínica: " + nombre}));
        EXPECT_EQ(session()["active_clinica_id"], url.substr(url.rfind('/') + 1));
    }
    const HttpResult detalle = client_->get("/admin/clinicas/norte");
    EXPECT_EQ(detalle.status, 200);
    EXPECT_NE(detalle.body.find("Clínica Norte"), std::string::npos);
    EXPECT_TRUE(flashes().empty());

    client_->get("/logout");
    sign_in_as("beto@x.test", "secretaria", "clin-1", {{"grupo_id", "g-sur"}});
    ASSERT_TRUE(auth_service().crear_clinica("norte", "Clínica Norte").ok);
    for (const std::string clinica : {"ajena", "norte"}) {
        ASSERT_TRUE(
            auth_service().asignar_usuario_clinica("beto@x.test", clinica, "secretaria").ok);
    }
    const Menu menu = clinic_menu(client_->get("/turnero").body);
    EXPECT_EQ(menu, (Menu{{"/switch_clinica/norte", "Clínica Norte"}}));
    for (const auto &[url, nombre] : menu) {
        client_->get(url);
        EXPECT_EQ(last_flash(),
                  (testing::Flash{"success", "Cambiado al espacio de trabajo: " + nombre}));
        EXPECT_EQ(session()["active_clinica_id"], "norte");
    }
}

// The installation belongs to the clinic group of its first sign-in: accounts of another group are
// refused before anything of theirs is stored, and sessions of another group end.
TEST_F(SignInTest, OneInstallationOneClinicGroup) {
    const auto dsn_cached = [](const std::string &clinica_id) {
        for (const auto &c : tenant_registry::listar_clinicas_dsn()) {
            if (c.value("clinica_id", "") == clinica_id)
                return true;
        }
        return false;
    };
    json first = login_reply("admin");
    central_answers(first);
    ASSERT_EQ(sign_in().status, 302);
    EXPECT_EQ(settings::get("grupo_id"), json("g-sur"));
    EXPECT_EQ(session()["grupo_id"], "g-sur");
    client_->get("/logout");

    json other = login_reply("admin", "clin-9", "g-otro");
    other["db_credentials"] = {{"user", "u"}, {"password", "p"}, {"host", "h"}, {"database", "d"}};
    other["backup_token"] = "otro-tok";
    other["kdf_salt"] = cloud_backup_crypto::generar_salt();
    central_answers(other);
    HttpResult r = sign_in();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("flash-danger\">Esta instalación pertenece a otro grupo de clínicas.<"),
              std::string::npos);
    EXPECT_FALSE(session().contains("role"));
    EXPECT_FALSE(session().contains("db_url"));
    EXPECT_FALSE(dsn_cached("clin-9"));
    EXPECT_FALSE(tenant_registry::obtener_staff("clin-9", "ana@clinica.test").has_value());
    EXPECT_FALSE(tenant_registry::obtener_backup_token("clin-9").has_value());
    EXPECT_EQ(settings::get("primary_clinica_id"), json("clin-1"));
    EXPECT_EQ(settings::get("grupo_id"), json("g-sur"));

    // A clinic id that the clinic's file name would change could open another clinic's records.
    for (const std::string id : {"clin-1!", "clin 1", "../clin-1", "clín-1"}) {
        json bad = login_reply("admin", id);
        central_answers(bad);
        r = sign_in();
        EXPECT_EQ(r.status, 200) << id;
        EXPECT_NE(r.body.find("El identificador de la clínica no es válido en esta instalación"),
                  std::string::npos)
            << id;
        EXPECT_FALSE(session().contains("role")) << id;
    }

    // A session of another group, signed in before the installation was bound to this one, ends.
    sign_in_as("eva@otro.test", "admin", "clin-9", {{"grupo_id", "g-otro"}});
    r = client_->get("/admin/");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/iniciosesion");
    EXPECT_EQ(last_flash(),
              (testing::Flash{"warning", "Esta instalación pertenece a otro grupo de clínicas."}));
    EXPECT_EQ(client_->get("/admin/").status, 302);

    // An administrator of the group unbinds it: signed out, and the next sign-in binds again.
    central_answers(first);
    ASSERT_EQ(sign_in().status, 302);
    r = client_->get("/admin/");
    EXPECT_NE(r.body.find("Grupo de clínicas de esta instalación"), std::string::npos);
    EXPECT_NE(r.body.find("g-sur"), std::string::npos);
    r = client_->post_form("/admin/instalacion/desvincular", {});
    EXPECT_EQ(r.header("location"), "/iniciosesion");
    EXPECT_FALSE(session().contains("role"));
    EXPECT_EQ(settings::get("grupo_id"), std::nullopt);
    central_answers(other);
    ASSERT_EQ(sign_in().status, 302);
    EXPECT_EQ(settings::get("grupo_id"), json("g-otro"));
    EXPECT_TRUE(dsn_cached("clin-9"));
}

// A link on another site (or a sibling site) neither signs out nor switches the clinic: it gets a
// page whose button posts the same request from here. Our own links act at once, and so does the
// button's POST; a POST from another site is refused as every form is.
TEST_F(SignInTest, SignOutAndClinicSwitchFromAnotherSiteAskForAClick) {
    ASSERT_TRUE(auth_service().crear_clinica("norte", "Clínica Norte").ok);
    central_answers(login_reply("admin"));
    ASSERT_EQ(sign_in().status, 302);
    struct Page {
        std::string path, button;
    };
    for (const Page &page :
         {Page{"/logout", "Cerrar sesión"}, Page{"/switch_clinica/norte", "Cambiar de clínica"}}) {
        for (const char *site : {"cross-site", "same-site"}) {
            const HttpResult r = client_->get(page.path, {{"Sec-Fetch-Site", site}});
            EXPECT_EQ(r.status, 200) << page.path << " " << site;
            EXPECT_NE(r.body.find("<form method=\"post\" action=\"" + page.path + "\""),
                      std::string::npos)
                << r.body;
            EXPECT_NE(r.body.find(">" + page.button + "</button>"), std::string::npos) << r.body;
            EXPECT_EQ(session()["role"], "admin") << page.path << " " << site;
            EXPECT_EQ(session()["active_clinica_id"], "clin-1") << page.path << " " << site;
        }
        const HttpResult refused =
            client_->post_form(page.path, {}, {{"Sec-Fetch-Site", "cross-site"}});
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(session()["role"], "admin");
    }
    // Our own links: the header says so, says nothing of another site, or is absent.
    const std::string own = "http://127.0.0.1:" + std::to_string(server().port());
    EXPECT_EQ(client_->get("/switch_clinica/norte", {{"Sec-Fetch-Site", "same-origin"}})
                  .header("location"),
              "/admin/");
    EXPECT_EQ(session()["active_clinica_id"], "norte");
    EXPECT_EQ(client_->get("/switch_clinica/clin-1", {{"Sec-Fetch-Site", "none"}}).status, 302);
    EXPECT_EQ(client_
                  ->post_form("/switch_clinica/norte", {},
                              {{"Sec-Fetch-Site", "same-origin"}, {"Origin", own}})
                  .header("location"),
              "/admin/");
    EXPECT_EQ(session()["active_clinica_id"], "norte");
    // Signing out by the page's button, then by a link of our own pages.
    EXPECT_EQ(
        client_->post_form("/logout", {}, {{"Sec-Fetch-Site", "same-origin"}, {"Origin", own}})
            .header("location"),
        "/iniciosesion");
    EXPECT_FALSE(session().contains("role"));
    ASSERT_EQ(sign_in().status, 302);
    EXPECT_EQ(client_->get("/logout").header("location"), "/iniciosesion");
    EXPECT_FALSE(session().contains("role"));
    // Signed out, the sign-in guard answers first.
    EXPECT_EQ(client_->get("/logout", {{"Sec-Fetch-Site", "cross-site"}}).header("location"),
              "/iniciosesion");
}

TEST(BuildDsn, CredentialsToConnectionString) {
    const std::vector<std::pair<json, std::optional<std::string>>> cases = {
        {{{"user", "u"}, {"password", "p"}, {"host", "h"}, {"port", "5432"}, {"database", "d"}},
         "postgresql://u:p@h:5432/d"},
        {{{"user", "u"}, {"password", "p"}, {"host", "h:6000"}, {"port", 5432}, {"database", "d"}},
         "postgresql://u:p@h:6000/d"},
        {{{"user", "u"}, {"password", "p"}, {"host", "h"}, {"database", "d/x"}},
         "postgresql://u:p@h/d/x"},
        {{{"user", "ü"}, {"password", "a@b/c d~"}, {"host", "h"}, {"port", ""}, {"database", "d"}},
         "postgresql://%C3%BC:a%40b%2Fc%20d~@h/d"},
        {{{"user", "u"}, {"password", ""}, {"host", "h"}, {"database", "d"}}, std::nullopt},
        {{{"user", "u"}, {"password", "p"}, {"database", "d"}}, std::nullopt},
        {json::object(), std::nullopt},
    };
    for (const auto &[creds, dsn] : cases)
        EXPECT_EQ(auth_routes::build_dsn(creds), dsn) << creds.dump();
}

TEST_F(SignInTest, AnInstallationThatCannotBeWrittenSignsNobodyIn) {
    central_answers(login_reply("admin"));
    // settings.json cannot be replaced: a folder stands in its place.
    std::filesystem::create_directories(config().DATA_DIR + "/settings.json/x");
    const HttpResult r = sign_in();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("flash-danger\">No se pudo guardar la configuración de la instalación: "),
              std::string::npos)
        << r.body;
    EXPECT_FALSE(session().contains("role"));
    EXPECT_FALSE(session().contains("_user_id"));
    EXPECT_FALSE(session().contains("db_url"));
}

// Every desktop sends the same hardware_id; the random installation id, made at the first sign-in
// and kept in the data folder, tells them apart.
TEST_F(SignInTest, EachInstallationSendsItsOwnLastingRandomId) {
    namespace fs = std::filesystem;
    central_answers(login_reply("admin"));
    const std::string path = config().DATA_DIR + "/.installation_id";
    ASSERT_FALSE(fs::exists(path));
    ASSERT_EQ(sign_in().status, 302);
    const std::string first = installation_id();
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
    EXPECT_EQ(sent_installation_id(), first);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The same id at every sign-in, by anyone, after a restart too.
    client_->get("/logout");
    ASSERT_EQ(sign_in("otra@clinica.test").status, 302);
    EXPECT_EQ(sent_installation_id(), first);
    restart();
    ASSERT_EQ(sign_in().status, 302);
    EXPECT_EQ(sent_installation_id(), first);

    // A missing or damaged file gets a new id.
    for (const std::string &damaged :
         std::vector<std::string>{"", "no es un id", first.substr(0, 31)}) {
        std::ofstream(path, std::ios::trunc) << damaged;
        HttpClient other(server().port());
        ASSERT_EQ(other
                      .post_form("/iniciosesion",
                                 {{"username", "ana@clinica.test"}, {"password", "secreto"}})
                      .status,
                  302);
        const std::string made = installation_id();
        EXPECT_TRUE(std::regex_match(made, std::regex("[0-9a-f]{32}"))) << made;
        EXPECT_NE(made, first);
        EXPECT_EQ(sent_installation_id(), made);
    }

    // Made by many sign-ins at once on a fresh folder: one id for all of them (a new start, so
    // that the limit of sign-in posts a minute does not refuse them; one account each, as two
    // attempts of one account are never checked at once).
    fs::remove(path);
    restart();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([this, i] {
            HttpClient c(server().port());
            c.post_form("/iniciosesion", {{"username", "ana" + std::to_string(i) + "@clinica.test"},
                                          {"password", "secreto"}});
        });
    }
    for (auto &t : threads)
        t.join();
    const auto &requests = central().requests();
    ASSERT_GE(requests.size(), 8u);
    const std::string shared = installation_id();
    for (std::size_t i = requests.size() - 8; i < requests.size(); ++i) {
        EXPECT_EQ(json::parse(requests[i].body).value("installation_id", ""), shared);
    }
}

TEST_F(SignInTest, AnInstallationIdThatCannotBeMadeSignsNobodyIn) {
    central_answers(login_reply("admin"));
    // A folder stands where the id file goes.
    std::filesystem::create_directories(config().DATA_DIR + "/.installation_id/x");
    const HttpResult r = sign_in();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(
        r.body.find("flash-danger\">No se pudo guardar el identificador de la instalación en "),
        std::string::npos)
        << r.body;
    EXPECT_TRUE(central().requests().empty());
    EXPECT_FALSE(session().contains("_user_id"));
}

TEST_F(SignInTest, FieldsThatAreNotUtf8GetTheFormsMessage) {
    central_answers(login_reply("admin"));
    for (const auto &[user, password] : std::vector<std::pair<std::string, std::string>>{
             {"ana\xff@x.test", "clave"}, {"ana@x.test", "cl\xc3\x28ve"}}) {
        const HttpResult r = sign_in(user, password);
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("Usuario o contraseña incorrectos"), std::string::npos);
    }
    EXPECT_TRUE(central().requests().empty());
}

// ---- sessions that end --------------------------------------------------------------------

long long epoch_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(SignInTest, SignOutEndsTheSessionOnTheServerAndTellsTheCentralServer) {
    central_answers(login_reply("medico"));
    central().answer("POST", "/api/auth/logout",
                     {200, R"({"success": true})", "application/json", {}});
    ASSERT_EQ(sign_in().status, 302);
    const auto copied = client_->cookie("session");
    ASSERT_TRUE(copied);
    EXPECT_EQ(client_->get("/dashboard").status, 200);

    // Sessions live on the server side across a restart of the program.
    restart();
    client_->set_cookie("session", *copied);
    EXPECT_EQ(client_->get("/dashboard").status, 200);

    EXPECT_EQ(client_->get("/logout").status, 302);
    const auto calls = central().requests();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().path, "/api/auth/logout");
    EXPECT_EQ(calls.back().header("authorization"), "Bearer api-tok");

    // The cookie copied before signing out opens nothing any more.
    client_->clear_cookies();
    client_->set_cookie("session", *copied);
    const HttpResult after = client_->get("/dashboard");
    EXPECT_EQ(after.status, 302);
    EXPECT_EQ(after.header("location"), "/iniciosesion");
}

TEST_F(SignInTest, ASignInEndsAtItsAbsoluteLifetimeHoweverActive) {
    struct Case {
        std::string lifetime; // SESSION_ABSOLUTE_LIFETIME, "" for the default of a day
        long long age;        // seconds since the sign-in
        bool open;
    };
    const std::vector<Case> cases = {
        {"", 60, true}, {"", 86400 + 60, false}, {"120", 60, true}, {"120", 180, false}};
    for (const auto &c : cases) {
        std::map<std::string, std::string> env;
        if (!c.lifetime.empty())
            env["SESSION_ABSOLUTE_LIFETIME"] = c.lifetime;
        restart(env);
        json s = testing::signed_in_session("ana", "medico");
        const std::string sid = "sid-" + std::to_string(c.age) + c.lifetime;
        s["_sid"] = sid;
        s["_signed_in"] = epoch_now() - c.age;
        server().app().settings().session_store->add(sid, epoch_now() - c.age);
        client_->set_cookie("session", testing::make_session_cookie(server().app(), s));
        EXPECT_EQ(client_->get("/dashboard").status, c.open ? 200 : 302)
            << c.lifetime << " " << c.age;
    }
}

TEST_F(SignInTest, TheCentralServerEndsADisabledAccountAndAnUnknownAnswerChangesNothing) {
    struct Case {
        PeerAnswer estado;
        bool ended;
    };
    const std::vector<Case> cases = {
        {{200, R"({"success": true, "activo": false})", "application/json", {}}, true},
        {{401, R"({"success": false, "message": "Sesión vencida"})", "application/json", {}}, true},
        {{200, R"({"success": true, "activo": true})", "application/json", {}}, false},
        {{404, R"({"success": false})", "application/json", {}}, false},
        {{500, "<h1>caído</h1>", "text/html", {}}, false},
        {{200, R"({"success": true, "activo": "no"})", "application/json", {}}, false},
    };
    for (const auto &c : cases) {
        central().answer("GET", "/api/auth/estado", c.estado);
        sign_in_as("ana", "medico", "default", {{"license_token", "api-tok"}});
        const HttpResult r = client_->get("/dashboard");
        if (c.ended) {
            ASSERT_EQ(r.status, 302) << c.estado.body;
            EXPECT_EQ(r.header("location"), "/iniciosesion");
            EXPECT_NE(client_->follow(r).body.find(
                          "flash-warning\">Su sesión fue cerrada por el servidor central.<"),
                      std::string::npos);
            EXPECT_EQ(client_->get("/dashboard").status, 302) << c.estado.body;
        } else {
            EXPECT_EQ(r.status, 200) << c.estado.body;
        }
    }
    const auto asked = [&] {
        int n = 0;
        for (const auto &q : central().requests())
            n += q.path == "/api/auth/estado";
        return n;
    };
    // Asked at most every five minutes: a second page of a confirmed session asks nothing.
    central().answer("GET", "/api/auth/estado",
                     {200, R"({"success": true, "activo": true})", "application/json", {}});
    const int before = asked();
    EXPECT_EQ(client_->get("/dashboard").status, 200);
    EXPECT_EQ(asked(), before);

    // An unreachable central server leaves the clinic working.
    restart_with_central_at("http://127.0.0.1:1");
    sign_in_as("ana", "medico", "default", {{"license_token", "api-tok"}});
    EXPECT_EQ(client_->get("/dashboard").status, 200);
}

TEST_F(SignInTest, FormsFromAnotherSiteAreRefused) {
    central_answers(login_reply("medico"));
    const std::string own = "http://127.0.0.1:" + std::to_string(server().port());
    const std::vector<std::pair<std::map<std::string, std::string>, int>> cases = {
        {{{"Origin", "http://evil.example"}}, 403},
        {{{"Origin", "null"}}, 403},
        {{{"Sec-Fetch-Site", "cross-site"}}, 403},
        {{{"Sec-Fetch-Site", "same-site"}, {"Origin", own}}, 403},
        {{{"Origin", own}}, 302},
        {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", own}}, 302},
        {{}, 302}, // scripts and the desktop window's own loads say nothing
    };
    for (const auto &[headers, status] : cases) {
        client_->clear_cookies();
        const auto before = central().requests().size();
        const HttpResult r = client_->post_form(
            "/iniciosesion", {{"username", "ana@clinica.test"}, {"password", "x"}}, headers);
        EXPECT_EQ(r.status, status) << headers.begin()->second;
        if (status == 403) {
            EXPECT_NE(r.body.find("Solicitud rechazada"), std::string::npos);
            EXPECT_EQ(central().requests().size(), before); // nothing was tried
            EXPECT_FALSE(session().contains("role"));
        }
    }
}

TEST_F(SignInTest, UnreadFlashesNeverLockTheBrowserOut) {
    // 200 visits to a page that needs a sign-in, redirects never followed: a flash each.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(client_->get("/dashboard").status, 302);
    const auto cookie = client_->cookie("session");
    ASSERT_TRUE(cookie);
    EXPECT_LT(cookie->size(), 4096u);
    // Read without taking them: the page below gets the cookie as the visits left it.
    EXPECT_LE(session().value("_flashes", json::array()).size(), 10u);
    EXPECT_EQ(client_->get("/iniciosesion").status, 200);

    // One flash that quotes a huge field.
    sign_in_as("admin@x.test", "admin");
    const std::string enorme(100000, 'x');
    client_->post_form("/turnero/nuevo", {{"fecha", "2999-01-01"},
                                          {"hora", "10:00"},
                                          {"medico", "dr"},
                                          {"paciente_nombre", enorme}});
    ASSERT_TRUE(client_->cookie("session"));
    EXPECT_LT(client_->cookie("session")->size(), 4096u);
    EXPECT_EQ(client_->get("/turnero").status, 200);
}

TEST_F(SignInTest, EveryAnswerCarriesTheSecurityHeaders) {
    const HttpResult page = client_->get("/iniciosesion");
    const std::string csp = page.header("content-security-policy");
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(page.header("referrer-policy"), "same-origin");
    EXPECT_EQ(page.header("cache-control"), "no-store");
    sign_in_as("dra", "medico");
    EXPECT_EQ(client_->get("/api/pacientes/buscar?q=a").header("cache-control"), "no-store");
    EXPECT_EQ(client_->get("/static/js/ostrevia.js").header("cache-control"), "no-cache");
}

} // namespace
} // namespace ostrevia
