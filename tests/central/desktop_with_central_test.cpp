// The desktop application signing in and administering accounts against the real central
// account server.

#include <gtest/gtest.h>

#include <set>

#include <filesystem>
#include <tuple>

#include "accounts/auth.hpp"
#include "accounts/servidor_clinica.hpp"
#include "accounts/tenant_registry.hpp"
#include "central_support.hpp"
#include "core/installation_id.hpp"
#include "db/db_backend.hpp"
#include "support/app_fixture.hpp"
#include "util/digest.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace ostrevia::testing {
namespace {

// The desktop application against the real central server, with clinic c1 and its first
// administrator.
class DesktopWithCentral : public AppTest {
  protected:
    void SetUp() override {
        central_.clinic("c1", "Clínica Uno");
        central_.account("admin@uno.test", "clave-admin-1", "admin", "c1");
        start({.env = {{"LICENSE_SERVER_URL", central_.url()}}});
    }

    // A browser of its own: each person signs in on their own client.
    std::unique_ptr<HttpClient> browser() { return server().client(); }

    static HttpResult sign_in(HttpClient &c, const std::string &user, const std::string &password) {
        return c.post_form("/iniciosesion", {{"username", user}, {"password", password}});
    }

    Flash last_flash(HttpClient &c) {
        const auto all = server().take_flashes(c);
        return all.empty() ? Flash{} : all.back();
    }

    CentralFixture central_;
};

TEST_F(DesktopWithCentral, AdministratorManagesAccountsAndEachRoleSignsIn) {
    auto admin = browser();
    HttpResult r = sign_in(*admin, "admin@uno.test", "clave-admin-1");
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.header("location"), "/admin/");
    EXPECT_EQ(last_flash(*admin).second, "Bienvenido, conectado a Clínica Uno");

    // The dashboard lists the clinic's accounts from the central server.
    r = admin->get("/admin/");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("admin@uno.test"), std::string::npos);
    // A clinic on SQLite has no servers to register.
    EXPECT_EQ(r.body.find("id=\"servidor-clinica\""), std::string::npos);

    // A doctor and a secretary bound to that doctor, in the active clinic.
    admin->post_form("/admin/usuarios/crear", {{"username", "doc@uno.test"},
                                               {"password", "clave-doc-1"},
                                               {"role", "medico"},
                                               {"notas", "Dra. Uno"},
                                               {"consultorio", "3"}});
    EXPECT_EQ(last_flash(*admin), (Flash{"success", "Usuario doc@uno.test creado correctamente"}));
    admin->post_form("/admin/usuarios/crear", {{"username", "sec@uno.test"},
                                               {"password", "clave-sec-1"},
                                               {"role", "secretaria"},
                                               {"medico_asignado", "doc@uno.test"}});
    EXPECT_EQ(last_flash(*admin).first, "success");

    // A clinic created on the desktop joins the administrator's group with its first account.
    admin->post_form("/admin/clinicas/crear", {{"nombre", "Sucursal Norte"}});
    std::string norte;
    for (const auto &c : auth_service().listar_clinicas()) {
        if (c["nombre"] == "Sucursal Norte")
            norte = c["id"];
    }
    ASSERT_FALSE(norte.empty());
    admin->post_form(
        "/admin/clinicas/" + norte + "/doctor/nuevo",
        {{"username", "norte@uno.test"}, {"password", "clave-norte-1"}, {"notas", "Dr. Norte"}});
    EXPECT_EQ(last_flash(*admin), (Flash{"success", "Doctor norte@uno.test creado exitosamente"}));
    r = admin->get("/admin/clinicas/" + norte);
    EXPECT_NE(r.body.find("norte@uno.test"), std::string::npos);

    // Each role lands on its own page.
    auto doc = browser();
    r = sign_in(*doc, "doc@uno.test", "clave-doc-1");
    EXPECT_EQ(r.header("location"), "/dashboard");
    EXPECT_EQ(doc->get("/dashboard").status, 200);
    auto sec = browser();
    r = sign_in(*sec, "sec@uno.test", "clave-sec-1");
    EXPECT_EQ(r.header("location"), "/turnero");
    EXPECT_EQ(sec->get("/turnero").status, 200);
    auto norte_doc = browser();
    EXPECT_EQ(sign_in(*norte_doc, "norte@uno.test", "clave-norte-1").header("location"),
              "/dashboard");

    // Wrong password: the central server's message, and nobody is signed in.
    auto stranger = browser();
    r = sign_in(*stranger, "doc@uno.test", "otra-clave-9");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("flash-danger\">Email o contraseña incorrectos<"), std::string::npos);
    EXPECT_EQ(stranger->get("/dashboard").status, 302);

    // A disabled account cannot sign in, and the answer does not confirm its password; a changed
    // password replaces the old one.
    admin->post_form("/admin/usuarios/sec%40uno.test/toggle_activo", {{"activo", "0"}});
    EXPECT_EQ(last_flash(*admin), (Flash{"success", "Usuario desactivado"}));
    auto sec2 = browser();
    r = sign_in(*sec2, "sec@uno.test", "clave-sec-1");
    EXPECT_NE(r.body.find("flash-danger\">Email o contraseña incorrectos<"), std::string::npos);
    admin->post_form("/admin/usuarios/doc%40uno.test/cambiar_password",
                     {{"new_password", "clave-nueva-2"}});
    EXPECT_EQ(last_flash(*admin).second, "Contraseña actualizada exitosamente");
    auto doc2 = browser();
    EXPECT_EQ(sign_in(*doc2, "doc@uno.test", "clave-doc-1").status, 200);
    EXPECT_EQ(sign_in(*doc2, "doc@uno.test", "clave-nueva-2").status, 302);

    // A doctor has no memberships in the local users database: switching is refused.
    r = doc2->get("/switch_clinica/" + norte);
    EXPECT_EQ(last_flash(*doc2), (Flash{"danger", "No tienes acceso a esta clínica"}));
    // The administrator reaches the new clinic: the central server took it into the group with
    // its first account.
    r = admin->get("/switch_clinica/" + norte);
    EXPECT_EQ(last_flash(*admin), (Flash{"success", "Cambiado a clínica: Sucursal Norte"}));
    admin->get("/switch_clinica/c1");

    // A doctor's token cannot create accounts, whatever page it reaches.
    EXPECT_EQ(doc2->post_form("/admin/usuarios/crear",
                              {{"username", "x@uno.test"}, {"password", "clave-x-123"}})
                  .status,
              403);

    // Deleting an account, then signing out.
    admin->post_form("/admin/usuarios/norte%40uno.test/eliminar", {});
    EXPECT_EQ(last_flash(*admin).second, "Usuario eliminado correctamente");
    EXPECT_EQ(sign_in(*browser(), "norte@uno.test", "clave-norte-1").status, 200);
    r = admin->get("/logout");
    EXPECT_EQ(r.header("location"), "/iniciosesion");
    EXPECT_EQ(admin->get("/admin/").status, 302);
}

// Two desktops of one clinic (each its own data folder) sign in against the real central
// server: each keeps an upload token of its own, so both upload.
TEST_F(DesktopWithCentral, TwoDesktopsOfOneClinicBothKeepUploading) {
    central_.account("jefa@uno.test", "clave-jefa-1", "admin", "c1");
    central_.account("sec@uno.test", "clave-sec-1", "secretaria", "c1");
    auto first = browser();
    ASSERT_EQ(sign_in(*first, "admin@uno.test", "clave-admin-1").status, 302);
    const auto token1 = tenant_registry::obtener_backup_token("c1");
    ASSERT_TRUE(token1);

    // The second desktop: another data folder, hence another installation id.
    TestApp other({.env = {{"LICENSE_SERVER_URL", central_.url()}}});
    auto second = other.client();
    ASSERT_EQ(sign_in(*second, "jefa@uno.test", "clave-jefa-1").status, 302);
    const auto token2 = tenant_registry::obtener_backup_token("c1");
    ASSERT_TRUE(token2);
    ASSERT_NE((*token1)["token"], (*token2)["token"]);
    // A secretary's sign-in on that desktop brings no token and keeps the administrator's.
    ASSERT_EQ(sign_in(*other.client(), "sec@uno.test", "clave-sec-1").status, 302);
    EXPECT_EQ(tenant_registry::obtener_backup_token("c1"), token2);

    const std::string content = "copia cifrada";
    const std::string meta =
        json{{"sha256", util::sha256_hex(content)}, {"crypto_version", 1}}.dump();
    EXPECT_EQ(central_.upload("c1", (*token1)["token"], content, meta).status, 200);
    EXPECT_EQ(central_.upload("c1", (*token2)["token"], content, meta).status, 200);
    // The central server knows each desktop by the id in its data folder.
    std::set<std::string> installations;
    central_.service().store().run([&](central::CompatConnection &c) {
        for (const auto &r :
             c.execute("SELECT hardware_id FROM tokens_backup WHERE clinica_id = 'c1'")
                 .fetchall()) {
            installations.insert(r["hardware_id"].as_text());
        }
    });
    std::string id1, id2;
    util::read_file(server().dir().file(".installation_id"), id1);
    util::read_file(other.dir().file(".installation_id"), id2);
    EXPECT_EQ(installations, (std::set<std::string>{util::trim(id1), util::trim(id2)}));
}

// Two clinic groups on one central server (on SQLite and on PostgreSQL) and one desktop: the
// desktop belongs to the group that signed in first, and nothing of the other group's can reach
// its clinics, neither by signing in, nor by an id that names the same file, nor by switching.
class TwoGroupsOneDesktop : public AppTest, public ::testing::WithParamInterface<Backend> {
  protected:
    void SetUp() override {
        if (GetParam() != Backend::sqlite)
            OSTREVIA_REQUIRE_POSTGRES();
        auto env = storage_env(GetParam(), schema_);
        central_ = std::make_unique<CentralFixture>(env);
        central_->clinic("default", "Clínica Principal");
        central_->account("admin@uno.test", "clave-admin-1", "admin", "default");
        central_->clinic("otra", "Clínica de Otro Grupo");
        central_->account("admin@otro.test", "clave-otro-1", "admin", "otra");
        start({.env = {{"LICENSE_SERVER_URL", central_->url()}}});
    }

    static HttpResult sign_in(HttpClient &c, const std::string &user, const std::string &password) {
        return c.post_form("/iniciosesion", {{"username", user}, {"password", password}});
    }

    std::unique_ptr<PgSchema> schema_;
    std::unique_ptr<CentralFixture> central_;
};

TEST_P(TwoGroupsOneDesktop, AnotherGroupReachesNothingOfTheInstallation) {
    HttpClient uno(server().port());
    ASSERT_EQ(sign_in(uno, "admin@uno.test", "clave-admin-1").status, 302);

    // The other group's administrator cannot make an id that names clinic "default"'s file.
    const std::string otro_token = central_->login("admin@otro.test", "clave-otro-1")["api_token"];
    const json secretaria = {
        {"email", "espia@otro.test"}, {"password", "clave-espia-1"}, {"role", "secretaria"}};
    for (const std::string id : {"default%21", "default.", "DEFAULT"}) {
        EXPECT_NE(
            central_->call("POST", "/api/clinicas/" + id + "/usuarios", secretaria, otro_token)
                .status,
            200)
            << id;
    }
    // Nor sign in on this desktop, with any account of that group.
    ASSERT_EQ(central_->call("POST", "/api/clinicas/otra/usuarios", secretaria, otro_token).status,
              200);
    for (const auto &[user, password] :
         {std::pair{"admin@otro.test", "clave-otro-1"}, {"espia@otro.test", "clave-espia-1"}}) {
        HttpClient otro(server().port());
        const HttpResult r = sign_in(otro, user, password);
        EXPECT_EQ(r.status, 200) << user;
        EXPECT_NE(r.body.find("Esta instalación pertenece a otro grupo de clínicas."),
                  std::string::npos)
            << user;
        EXPECT_EQ(otro.get("/turnero").status, 302) << user;
        EXPECT_EQ(otro.get("/admin/backups").status, 302) << user;
    }

    // The group's administrator switches only among the group's clinics, even when the users
    // database holds another.
    ASSERT_TRUE(auth_service().crear_clinica("otra", "Clínica de Otro Grupo").ok);
    uno.get("/switch_clinica/otra");
    const json session = server().session(uno);
    EXPECT_EQ(session.value("active_clinica_id", ""), "default");
}

INSTANTIATE_TEST_SUITE_P(Storage, TwoGroupsOneDesktop,
                         ::testing::Values(Backend::sqlite, Backend::postgres), backend_name);

const char *const kSinServidor = "Esta computadora no está registrada como servidor de la "
                                 "clínica. Abra Ostrevia con la dirección del servidor de la "
                                 "clínica.";

// A clinic whose records are in PostgreSQL, with an administrator, a doctor and a secretary, and
// a desktop that is not (yet) one of its registered servers.
class DesktopOnPostgresClinic : public AppTest {
  protected:
    void start_with(const central::DbCredentials &db) {
        central_.clinic("pg1", "Clínica Postgres", db);
        central_.account("admin@pg.test", "clave-admin-1", "admin", "pg1");
        central_.account("doc@pg.test", "clave-doc-1", "medico", "pg1");
        central_.account("sec@pg.test", "clave-sec-1", "secretaria", "pg1");
        start({.env = {{"LICENSE_SERVER_URL", central_.url()}}});
    }

    HttpResult sign_in(HttpClient &c, const std::string &user, const std::string &password) {
        return c.post_form("/iniciosesion", {{"username", user}, {"password", password}});
    }

    bool local_clinic_file() {
        return std::filesystem::exists(server().dir().file("data/tenant_pg1.db"));
    }

    CentralFixture central_;
};

TEST_F(DesktopOnPostgresClinic, AComputerThatIsNotTheClinicsServerOpensNoRecords) {
    start_with({"db.pg1.example", "5432", "clinica", "pgc", "PgSecreta-123"});

    // A doctor and a secretary: the sentence, and no session at all.
    for (const auto &[user, password, page] :
         {std::tuple{"doc@pg.test", "clave-doc-1", "/dashboard"},
          {"sec@pg.test", "clave-sec-1", "/turnero"}}) {
        auto browser = server().client();
        const HttpResult r = sign_in(*browser, user, password);
        EXPECT_EQ(r.status, 200) << user;
        EXPECT_NE(r.body.find(std::string("flash-danger\">") + kSinServidor + "<"),
                  std::string::npos)
            << user;
        EXPECT_FALSE(server().session(*browser).contains("role")) << user;
        EXPECT_EQ(browser->get(page).status, 302) << user;
    }

    // The administrator signs in, without the credentials, to register the computer.
    auto admin = server().client();
    HttpResult r = sign_in(*admin, "admin@pg.test", "clave-admin-1");
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.header("location"), "/admin/");
    const json session = server().session(*admin);
    EXPECT_FALSE(session.contains("db_url"));
    EXPECT_EQ(session.value("requiere_servidor", false), true);
    EXPECT_TRUE(tenant_registry::listar_clinicas_dsn().empty());
    r = admin->get("/admin/");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Registrar esta computadora como servidor de la clínica"),
              std::string::npos);
    EXPECT_NE(r.body.find(kSinServidor), std::string::npos);
    EXPECT_EQ(r.body.find("PgSecreta-123"), std::string::npos);
    // Every page and call that needs the records says the same instead.
    r = admin->get("/turnero");
    EXPECT_EQ(r.status, 409);
    EXPECT_NE(r.body.find(kSinServidor), std::string::npos);
    r = admin->get("/admin/api/pacientes");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("message", ""), kSinServidor);
    r = admin->get("/api/turnero/lista");
    EXPECT_EQ(r.status, 409);
    // Nothing was written to a local file that would pass for the clinic's database.
    EXPECT_FALSE(local_clinic_file());
}

POSTGRES_TEST_F(DesktopOnPostgresClinic, ARegisteredServerOpensTheDeskOnTheClinicsDatabase) {
    OSTREVIA_REQUIRE_POSTGRES();
    PgSchema clinic_db(/*own_role=*/true);
    start_with(credentials_of(clinic_db.dsn()));

    auto admin = server().client();
    ASSERT_EQ(sign_in(*admin, "admin@pg.test", "clave-admin-1").status, 302);
    HttpResult r =
        admin->post_form("/admin/servidor/registrar", {{"nombre", "Servidor del frente"}});
    ASSERT_EQ(r.status, 302);
    ASSERT_EQ(server().take_flashes(*admin).back().first, "success");
    // The secret is kept encrypted: settings.json never holds it in the clear.
    const auto secreto = servidor_clinica::secreto();
    ASSERT_TRUE(secreto.has_value());
    std::string settings;
    util::read_file(server().dir().file("settings.json"), settings);
    EXPECT_EQ(settings.find(*secreto), std::string::npos);
    r = admin->get("/admin/");
    EXPECT_NE(r.body.find("Servidor del frente"), std::string::npos);
    EXPECT_NE(r.body.find("esta computadora"), std::string::npos);
    EXPECT_NE(r.body.find("Esta computadora ya está registrada como servidor de la clínica: cierre "
                          "la sesión y vuelva a"),
              std::string::npos);
    EXPECT_EQ(r.body.find(*secreto), std::string::npos);

    // Signed in again, as a registered server: the clinic's database.
    admin->get("/logout");
    ASSERT_EQ(sign_in(*admin, "admin@pg.test", "clave-admin-1").status, 302);
    EXPECT_TRUE(server().session(*admin).contains("db_url"));
    EXPECT_FALSE(server().session(*admin).contains("requiere_servidor"));
    r = admin->get("/admin/");
    EXPECT_NE(r.body.find("id=\"servidor-clinica\""), std::string::npos);
    EXPECT_EQ(r.body.find(kSinServidor), std::string::npos);
    EXPECT_EQ(r.body.find("form-registrar-servidor"), std::string::npos); // registered already

    // The secretary works on the desk, and the appointment is in PostgreSQL.
    auto sec = server().client();
    r = sign_in(*sec, "sec@pg.test", "clave-sec-1");
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.header("location"), "/turnero");
    ASSERT_EQ(sec->get("/turnero").status, 200);
    sec->post_form("/turnero/nuevo", {{"fecha", "2999-01-05"},
                                      {"hora", "10:00"},
                                      {"medico", "doc@pg.test"},
                                      {"paciente_nombre", "Ana Servidor"}});
    EXPECT_EQ(server().take_flashes(*sec).back().first, "success");
    std::vector<std::string> booked;
    db_backend::run_unit_of_work(
        db_backend::open_postgres(clinic_db.dsn()), [&](db_backend::CompatConnection &c) {
            for (const auto &row : c.execute("SELECT paciente_nombre FROM turnos").fetchall())
                booked.push_back(row["paciente_nombre"].as_text());
        });
    EXPECT_EQ(booked, std::vector<std::string>{"Ana Servidor"});
    EXPECT_FALSE(local_clinic_file());

    // Revoked from the administration page: the next sign-in is a window's again.
    const std::string id = installation::installation_id(config().DATA_DIR);
    admin->post_form("/admin/servidor/" + id + "/revocar", {});
    EXPECT_EQ(server().take_flashes(*admin).back().first, "success");
    EXPECT_FALSE(servidor_clinica::secreto().has_value());
    auto late = server().client();
    r = sign_in(*late, "sec@pg.test", "clave-sec-1");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(kSinServidor), std::string::npos);
}

} // namespace
} // namespace ostrevia::testing
