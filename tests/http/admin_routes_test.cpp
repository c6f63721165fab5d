#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "accounts/admin_routes.hpp"
#include "accounts/auth.hpp"
#include "clinical/database.hpp"
#include "support/app_fixture.hpp"

namespace ostrevia {
namespace {

using json = nlohmann::ordered_json;
using testing::HttpResult;
using testing::PeerAnswer;

// Reused where the test cares about the body that was sent and not about the answer.
const PeerAnswer kOk{200, R"({"success": true})", "application/json", {}};

// A signed-in administrator of clinic clin-1 whose session holds a central server token, against
// a scripted central server.
class AdminTest : public testing::AppTest {
  protected:
    // The token given here is the one the dashboard test expects back as "Bearer tok-admin". A
    // test that needs a session without a token signs in again and leaves the last argument out.
    void SetUp() override {
        start({.scripted_central = true});
        sign_in_as("admin@x.test", "admin", "clin-1", {{"license_token", "tok-admin"}});
    }

    // Reads the newest request, so it is meaningful only after a form that really reached the
    // central server: with no request at all back() has nothing to return, and after a refused
    // form it would show the body of an earlier one.
    json last_body() { return json::parse(central().requests().back().body); }
};

TEST_F(AdminTest, DashboardShowsUsersClinicsAndDevices) {
    central().answer("GET", "/api/clinicas/clin-1/usuarios",
                     {200,
                      R"({"success": true, "usuarios": [
                      {"username": "doc@x.test", "email": "doc@x.test", "role": "medico", "activo": true, "notas": "Dr. <b>House</b>", "display_name": "Dr. House", "consultorio": "2"},
                      {"username": "sec@x.test", "email": "sec@x.test", "role": "secretaria", "activo": false, "notas": "", "display_name": "sec", "consultorio": null}]})",
                      "application/json",
                      {}});
    ASSERT_TRUE(auth_service().crear_clinica("sur", "Clínica <Sur>").ok);
    ASSERT_TRUE(auth_service().crear_rpi("Sala de espera", "clin-1").ok);
    long long paciente_id = 0;
    as_clinic("clin-1", [&] {
        paciente_id = db().crear_paciente({{"nombre", "Rosa <Díaz>"},
                                           {"usuario", "doc@x.test"},
                                           {"nro_id", "30111222"},
                                           {"contacto", "4444"}});
        ASSERT_TRUE(db().registrar_descarga("doc@x.test", paciente_id, "historia_completa"));
    });
    const HttpResult r = client_->get("/admin/");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(central().requests().back().header("authorization"), "Bearer tok-admin");
    EXPECT_NE(r.body.find("doc@x.test"), std::string::npos);
    EXPECT_NE(r.body.find("<option value=\"doc@x.test\">Dr. &lt;b&gt;House&lt;/b&gt;</option>"),
              std::string::npos);
    EXPECT_EQ(r.body.find("<option value=\"sec@x.test\">"), std::string::npos); // only doctors
    EXPECT_NE(r.body.find("Clínica &lt;Sur&gt;"), std::string::npos);
    EXPECT_NE(r.body.find("href=\"/admin/clinicas/sur\""), std::string::npos);
    EXPECT_NE(r.body.find("Sala de espera"), std::string::npos);
    EXPECT_NE(r.body.find("action=\"/admin/usuarios/doc%40x.test/cambiar_password\""),
              std::string::npos);
    EXPECT_NE(
        r.body.find("<span class=\"stat-num\">2</span><span class=\"stat-label\">Usuarios</span>"),
        std::string::npos);
    // The patients of the active clinic (every doctor's) and the download audit.
    EXPECT_NE(r.body.find("<td>Rosa &lt;Díaz&gt;</td><td>30111222</td><td>4444</td>"),
              std::string::npos);
    EXPECT_NE(
        r.body.find("<td>doc@x.test</td><td>Rosa &lt;Díaz&gt;</td><td>historia_completa</td>"),
        std::string::npos);
}

// A failing central server must cost the page its user list and nothing else: the answer is still
// 200 and the local clinic is still listed.
TEST_F(AdminTest, DashboardWithoutTheCentralServer) {
    central().answer("GET", "/api/clinicas/clin-1/usuarios", {500, "caído", "text/plain", {}});
    ASSERT_TRUE(auth_service().crear_clinica("sur", "Clínica Sur").ok);
    const HttpResult r = client_->get("/admin/");
    ASSERT_EQ(r.status, 200);
    // The warning is in the same response, without a redirect in between. It quotes the status 500
    // and not the body "caído"; the "<" at the end of the text pins where the message stops.
    EXPECT_NE(r.body.find("flash-warning\">No se pudo obtener la lista de usuarios del Servidor de "
                          "Licencias: Error del "
                          "Servidor de Licencias (HTTP 500)<"),
              std::string::npos);
    EXPECT_NE(r.body.find("No hay usuarios para mostrar."), std::string::npos);
    EXPECT_NE(r.body.find("Clínica Sur"), std::string::npos);
}

// Each role keeps only its own field. A secretary keeps medico_asignado and loses consultorio, a
// doctor the reverse, and an administrator loses both. A dropped field is sent as null and not
// left out.
TEST_F(AdminTest, CreatingUsersSendsTheRoleFields) {
    central().answer("POST", "/api/clinicas/clin-1/usuarios", kOk);
    // Pairs the form as a browser would post it with the exact JSON the central server should get.
    // The json alias is ordered, so the expected keys are listed in the order in which the route
    // sends them.
    struct Case {
        std::vector<std::pair<std::string, std::string>> form;
        json expected;
    };
    const std::vector<Case> cases = {
        {{{"username", " sec@x.test "},
          {"password", "p"},
          {"role", "secretaria"},
          {"notas", "Sec"},
          {"consultorio", "9"},
          {"medico_asignado", "doc@x.test"}},
         {{"email", "sec@x.test"},
          {"password", "p"},
          {"role", "secretaria"},
          {"notas", "Sec"},
          {"consultorio", nullptr},
          {"medico_asignado", "doc@x.test"}}},
        {{{"username", "doc@x.test"},
          {"password", "p"},
          {"role", "medico"},
          {"medico_asignado", "x"}},
         {{"email", "doc@x.test"},
          {"password", "p"},
          {"role", "medico"},
          {"notas", ""},
          {"consultorio", ""},
          {"medico_asignado", nullptr}}},
        {{{"username", "adm@x.test"},
          {"password", "p"},
          {"role", "admin"},
          {"consultorio", "1"},
          {"medico_asignado", "x"}},
         {{"email", "adm@x.test"},
          {"password", "p"},
          {"role", "admin"},
          {"notas", ""},
          {"consultorio", nullptr},
          {"medico_asignado", nullptr}}},
        {{{"username", "sin-rol@x.test"}, {"password", "p"}},
         {{"email", "sin-rol@x.test"},
          {"password", "p"},
          {"role", "medico"},
          {"notas", ""},
          {"consultorio", ""},
          {"medico_asignado", nullptr}}},
    };
    for (const auto &c : cases) {
        const HttpResult r = client_->post_form("/admin/usuarios/crear", c.form);
        EXPECT_EQ(r.header("location"), "/admin/");
        EXPECT_EQ(last_body(), c.expected);
        // The message names the address after trimming, which is why it is built from the expected
        // body and not from the form.
        EXPECT_EQ(last_flash(), (std::pair<std::string, std::string>{
                                    "success", "Usuario " + c.expected["email"].get<std::string>() +
                                                   " creado correctamente"}));
    }
    // The count is taken before the bad form, so an equal count afterwards proves that the refusal
    // happened before anything was sent. A password of two blanks counts as missing.
    const auto sent = central().requests().size();
    client_->post_form("/admin/usuarios/crear", {{"username", "x@x.test"}, {"password", "  "}});
    EXPECT_EQ(last_flash(), (std::pair<std::string, std::string>{
                                "danger", "Usuario y contraseña son obligatorios"}));
    EXPECT_EQ(central().requests().size(), sent);

    // Takes the place of kOk for the same path. The HTTP status is still 200, so the route has to
    // look at "success" in the body to notice the refusal and pass its message on.
    central().answer(
        "POST", "/api/clinicas/clin-1/usuarios",
        {200, R"({"success": false, "message": "El correo ya existe"})", "application/json", {}});
    client_->post_form("/admin/usuarios/crear", {{"username", "doc@x.test"}, {"password", "p"}});
    EXPECT_EQ(last_flash(), (std::pair<std::string, std::string>{
                                "danger", "Error al crear usuario: El correo ya existe"}));
}

// The scripted paths hold %40 because the address has to be encoded again when the route calls the
// central server.
TEST_F(AdminTest, UserAccountForms) {
    central().answer("POST", "/api/usuarios/doc%40x.test/cambiar_password", kOk);
    central().answer("POST", "/api/usuarios/doc%40x.test/toggle_activo", kOk);
    central().answer(
        "POST", "/api/usuarios/doc%40x.test/eliminar",
        {200, R"({"success": false, "message": "No permitido"})", "application/json", {}});

    // The blanks around the new password are trimmed before it is forwarded, so " nueva " is sent
    // as "nueva".
    client_->post_form("/admin/usuarios/doc%40x.test/cambiar_password",
                       {{"new_password", " nueva "}});
    EXPECT_EQ(last_body(), json({{"new_password", "nueva"}}));
    EXPECT_EQ(last_flash(), (std::pair<std::string, std::string>{
                                "success", "Contraseña actualizada exitosamente"}));
    const auto sent = central().requests().size();
    client_->post_form("/admin/usuarios/doc%40x.test/cambiar_password", {{"new_password", ""}});
    EXPECT_EQ(last_flash(), (std::pair<std::string, std::string>{
                                "danger", "La contraseña no puede estar vacía"}));
    EXPECT_EQ(central().requests().size(), sent);

    // Of these values only the exact text "1" activates the account. "true" and " 1" both
    // deactivate it, so this field, unlike the password, is not trimmed.
    for (const auto &[value, activo, message] :
         std::vector<std::tuple<std::string, bool, std::string>>{
             {"1", true, "Usuario activado"},
             {"true", false, "Usuario desactivado"},
             {" 1", false, "Usuario desactivado"}}) {
        client_->post_form("/admin/usuarios/doc%40x.test/toggle_activo", {{"activo", value}});
        EXPECT_EQ(last_body()["activo"], activo) << value;
        EXPECT_EQ(last_flash().second, message);
    }
    client_->post_form("/admin/usuarios/doc%40x.test/eliminar", {});
    EXPECT_EQ(last_flash(), (std::pair<std::string, std::string>{"danger", "Error: No permitido"}));
    // No answer is scripted for editar_basico, and only the category of its message is checked.
    client_->post_form("/admin/usuarios/doc%40x.test/editar_basico", {{"notas", "x"}});
    EXPECT_EQ(last_flash().first, "warning");
}

// Signing in again without session extras leaves the administrator with no token. The client then
// refuses by itself, so its own message is shown and the central server sees no request.
TEST_F(AdminTest, WithoutTokenTheClientMessageIsShown) {
    sign_in_as("admin@x.test", "admin");
    client_->post_form("/admin/usuarios/doc%40x.test/cambiar_password", {{"new_password", "n"}});
    EXPECT_EQ(last_flash(), (std::pair<std::string, std::string>{
                                "danger", "Error: No hay sesión activa contra el Servidor de "
                                          "Licencias (volvé a loguearte)."}));
    EXPECT_TRUE(central().requests().empty());
}

// Follows one clinic through its life: created, found by name, shown, edited and given a doctor.
// The later steps depend on the id generated in the first one.
TEST_F(AdminTest, Clinics) {
    HttpResult r =
        client_->post_form("/admin/clinicas/crear", {{"nombre", "  Clínica San José  "}});
    EXPECT_EQ(r.header("location"), "/admin/");
    EXPECT_EQ(last_flash().first, "success");
    // Creating a clinic answers only with a redirect to the dashboard, so the id has to be found
    // through the name, which was stored without its surrounding blanks.
    std::string id;
    for (const auto &c : auth_service().listar_clinicas()) {
        if (c["nombre"] == "Clínica San José")
            id = c["id"];
    }
    // The accented letters are dropped and not replaced by plain ones, so "Clínica" gives "clnica"
    // and "José" gives "jos". Spaces become underscores, and six hexadecimal digits follow.
    EXPECT_TRUE(std::regex_match(id, std::regex("clnica_san_jos_[0-9a-f]{6}"))) << id;

    client_->post_form("/admin/clinicas/crear", {{"nombre", ""}});
    EXPECT_EQ(last_flash(), (std::pair<std::string, std::string>{
                                "danger", "El nombre de la clínica es obligatorio"}));

    // Scripted only now because the path contains the generated id. The secretary is in the list
    // so that the page can be seen to leave her out.
    central().answer(
        "GET", "/api/clinicas/" + id + "/usuarios",
        {200,
         R"({"success": true, "usuarios": [{"username": "d@x.test", "role": "medico", "display_name": "Dra. D"}, {"username": "s@x.test", "role": "secretaria"}]})",
         "application/json",
         {}});
    r = client_->get("/admin/clinicas/" + id);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Dra. D"), std::string::npos);
    EXPECT_EQ(r.body.find("s@x.test"), std::string::npos);

    client_->post_form("/admin/clinicas/" + id + "/editar",
                       {{"nombre", "San José"}, {"direccion", " Calle 1 "}, {"telefono", ""}});
    EXPECT_EQ(last_flash(), (std::pair<std::string, std::string>{
                                "success", "Configuración de clínica actualizada"}));
    EXPECT_EQ((*auth_service().obtener_clinica(id))["direccion"], "Calle 1");
    // A name of blanks only is as good as none. The edit form has its own wording for this,
    // different from the create form's.
    client_->post_form("/admin/clinicas/" + id + "/editar", {{"nombre", " "}});
    EXPECT_EQ(last_flash(),
              (std::pair<std::string, std::string>{"danger", "El nombre es obligatorio"}));

    central().answer("POST", "/api/clinicas/" + id + "/usuarios", kOk);
    // The form names no role, so the route itself supplies medico, with the same empty room and
    // null medico_asignado as the general form. It returns to the clinic's page and not to the
    // dashboard.
    r = client_->post_form("/admin/clinicas/" + id + "/doctor/nuevo",
                           {{"username", "n@x.test"}, {"password", "p"}, {"notas", "Dr. N"}});
    EXPECT_EQ(r.header("location"), "/admin/clinicas/" + id);
    EXPECT_EQ(last_body(), json({{"email", "n@x.test"},
                                 {"password", "p"},
                                 {"role", "medico"},
                                 {"notas", "Dr. N"},
                                 {"consultorio", ""},
                                 {"medico_asignado", nullptr}}));
    EXPECT_EQ(last_flash(), (std::pair<std::string, std::string>{
                                "success", "Doctor n@x.test creado exitosamente"}));

    // Editing a doctor from this page ends in a warning, and the unchanged count shows that
    // nothing was sent to the central server.
    const auto sent = central().requests().size();
    client_->post_form("/admin/clinicas/" + id + "/doctor/n%40x.test/editar", {{"password", ""}});
    EXPECT_EQ(last_flash().first, "warning");
    EXPECT_EQ(central().requests().size(), sent);

    r = client_->get("/admin/clinicas/no-existe");
    EXPECT_EQ(r.header("location"), "/admin/");
    EXPECT_EQ(last_flash(),
              (std::pair<std::string, std::string>{"danger", "Clínica no encontrada"}));
}

TEST_F(AdminTest, ClinicIdsFromNames) {
    EXPECT_TRUE(std::regex_match(admin_routes::clinic_id_from_name("Clínica San José"),
                                 std::regex("clnica_san_jos_[0-9a-f]{6}")));
    // No character of this name survives, which leaves the separator and the suffix, so the id is
    // still not empty.
    EXPECT_TRUE(
        std::regex_match(admin_routes::clinic_id_from_name("¡¿...?!"), std::regex("_[0-9a-f]{6}")));
    // Each space gives its own underscore, so two blanks give two. The tab and the hyphen are
    // dropped, letters are lowered and digits stay: "A  B\tC-2" becomes "a__bc2".
    EXPECT_TRUE(std::regex_match(admin_routes::clinic_id_from_name("A  B\tC-2"),
                                 std::regex("a__bc2_[0-9a-f]{6}")));
    // The suffix differs from call to call, so two clinics may share a name without sharing an id.
    EXPECT_NE(admin_routes::clinic_id_from_name("x"), admin_routes::clinic_id_from_name("x"));
}

// A 404 from the version service means there is nothing to update to, not an error: the answer is
// then the single field hay_actualizacion, without version or link.
TEST_F(AdminTest, VersionCheckAndGuard) {
    central().answer("GET", "/api/version/latest", {404, "{}", "application/json", {}});
    EXPECT_EQ(client_->get("/admin/updates/check").json(), json({{"hay_actualizacion", false}}));
    central().answer("GET", "/api/version/latest",
                     {200,
                      R"({"version": "99.0", "download_url": "https://d.example/o"})",
                      "application/json",
                      {}});
    const json j = client_->get("/admin/updates/check").json();
    EXPECT_EQ(j["hay_actualizacion"], true);
    EXPECT_EQ(j["version_nueva"], "99.0");
    EXPECT_EQ(j["url"], "https://d.example/o");

    // Somebody signed in with the wrong role gets 403, for reading and for posting alike. Once the
    // cookies are gone there is no session, and the visitor is sent to the login page instead.
    sign_in_as("doc@x.test", "medico");
    EXPECT_EQ(client_->get("/admin/updates/check").status, 403);
    EXPECT_EQ(client_->post_form("/admin/clinicas/crear", {{"nombre", "X"}}).status, 403);
    client_->clear_cookies();
    const HttpResult anon = client_->get("/admin/");
    EXPECT_EQ(anon.header("location"), "/iniciosesion");
}

} // namespace
} // namespace ostrevia
