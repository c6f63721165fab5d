#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "accounts/auth.hpp"
#include "accounts/tenant_registry.hpp"
#include "devices/rpi_manager.hpp"
#include "devices/ssh_session.hpp"
#include "devices_fixture.hpp"
#include "test_sshd.hpp"
#include "util/files.hpp"

namespace ostrevia {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::Flash;
using testing::Form;
using testing::HttpResult;

// The application with a signed-in administrator whose session carries a clinic database.
class RpiRoutes : public testing::DevicesTest {
  protected:
    void SetUp() override {
        start_devices();
        sign_in_admin(kDsn);
    }

    // The edit form as the page fills it for a device: names and token as stored.
    Form edit_form(const std::string &token, const Form &changes = {}) {
        const json d = device(token);
        std::map<std::string, std::string> fields = {
            {"nombre", d["nombre"]},
            {"nombre_visible", d["nombre_visible"]},
            {"token", token},
            {"medico_asignado",
             d["medico_asignado"].is_string() ? d["medico_asignado"].get<std::string>() : ""},
            {"vpn_ip", d["vpn_ip"].is_string() ? d["vpn_ip"].get<std::string>() : ""},
            {"ssh_user", d["ssh_user"].is_string() ? d["ssh_user"].get<std::string>() : ""},
            {"ssh_pass", ""}};
        for (const auto &[k, v] : changes)
            fields[k] = v;
        return Form(fields.begin(), fields.end());
    }

    static constexpr const char *kDsn = "postgresql://clinica:secreto@db.example/clin1";
};

TEST_F(RpiRoutes, PageListsDevicesAndNeverTheirPasswords) {
    ASSERT_TRUE(auth_service().crear_usuario("doc@x.test", "clave-doc", "medico", "Dra. Ruiz").ok);
    ASSERT_TRUE(auth_service().crear_clinica("clin-1", "Clínica <Norte>").ok);
    const std::string con_clave = make_device("Sala <A>", {{"vpn_ip", "10.8.0.60"},
                                                           {"ssh_user", "pi"},
                                                           {"ssh_pass", "frambuesa-secreta"},
                                                           {"medico_asignado", "doc@x.test"}});
    const std::string sin_clave = make_device("Sala B");

    const HttpResult r = admin_->get("/admin/rpis");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("frambuesa-secreta"), std::string::npos);
    EXPECT_NE(r.body.find("Sala &lt;A&gt;"), std::string::npos);
    EXPECT_NE(r.body.find("Clínica &lt;Norte&gt;"), std::string::npos);
    EXPECT_NE(r.body.find("action=\"" + device_path(con_clave, "editar") + "\""),
              std::string::npos);
    EXPECT_NE(r.body.find("action=\"/admin/rpis/" + sin_clave + "/reboot\""), std::string::npos);
    EXPECT_NE(r.body.find("data-ping-url=\"/admin/rpis/" + con_clave + "/ping\""),
              std::string::npos);
    EXPECT_NE(r.body.find("href=\"/tv/" + sin_clave + "\""), std::string::npos);
    EXPECT_NE(r.body.find("value=\"" + con_clave + "\""), std::string::npos);
    EXPECT_NE(r.body.find("<option value=\"doc@x.test\" selected>Dra. Ruiz</option>"),
              std::string::npos);
    // Every password field is empty; the check box to clear one only where one is stored.
    EXPECT_NE(
        r.body.find("name=\"ssh_pass\" type=\"password\" value=\"\" placeholder=\"sin cambios\""),
        std::string::npos);
    std::size_t boxes = 0;
    for (auto at = r.body.find("name=\"borrar_ssh_pass\""); at != std::string::npos;
         at = r.body.find("name=\"borrar_ssh_pass\"", at + 1)) {
        ++boxes;
    }
    EXPECT_EQ(boxes, 1u);
    EXPECT_NE(r.body.find("href=\"/admin/rpis\" class=\"active\""),
              std::string::npos); // navigation

    // Administrators only.
    sign_in_admin(kDsn, "secretaria");
    EXPECT_EQ(admin_->get("/admin/rpis").status, 403);
    EXPECT_EQ(admin_->post_form("/admin/rpis/crear", {{"nombre", "x"}}).status, 403);
    EXPECT_EQ(admin_->get("/admin/rpis/" + con_clave + "/ping").status, 403);
    admin_->clear_cookies();
    EXPECT_EQ(admin_->get("/admin/rpis/" + con_clave + "/info").status, 302);
    EXPECT_EQ(auth_service().listar_rpis().size(), 2u);
}

TEST_F(RpiRoutes, CreateAndDeleteKeepTheRegistryInStep) {
    EXPECT_EQ(admin_post("/admin/rpis/crear", {{"nombre", "  "}, {"clinica_id", "clin-1"}}),
              (std::vector<Flash>{{"danger", "El nombre del dispositivo es obligatorio"}}));
    EXPECT_TRUE(auth_service().listar_rpis().empty());

    const auto f =
        admin_post("/admin/rpis/crear",
                   {{"nombre", " Sala 1 "}, {"clinica_id", "clin-1"}, {"medico_asignado", "doc"}});
    EXPECT_EQ(
        f, (std::vector<Flash>{
               {"success", "Dispositivo \"Sala 1\" registrado correctamente. Token generado."}}));
    const std::string token = auth_service().listar_rpis().at(0)["token"];
    const auto entry = tenant_registry::obtener_rpi(token).value();
    EXPECT_EQ(entry["clinica_id"], "clin-1");
    EXPECT_EQ(entry["nombre"], "Sala 1");
    EXPECT_EQ(entry["nombre_visible"], "Sala 1");
    EXPECT_EQ(entry["medico_asignado"], "doc");
    EXPECT_EQ(entry["dsn"], kDsn);
    EXPECT_EQ(admin_->get("/tv/" + token).status, 200);

    // Without a clinic database in the session, and without a clinic field.
    sign_in_admin(std::nullopt);
    admin_post("/admin/rpis/crear", {{"nombre", "Sala 2"}});
    const auto sala2 = auth_service().listar_rpis().at(0);
    EXPECT_EQ(sala2["clinica_id"], "default");
    EXPECT_TRUE(tenant_registry::obtener_rpi(sala2["token"]).value()["dsn"].is_null());

    EXPECT_EQ(admin_post("/admin/rpis/" + std::to_string(id_of(token)) + "/eliminar", {}),
              (std::vector<Flash>{{"success", "Dispositivo eliminado correctamente"}}));
    EXPECT_FALSE(auth_service().get_rpi_by_token(token));
    EXPECT_FALSE(tenant_registry::obtener_rpi(token));
    EXPECT_EQ(admin_->get("/tv/" + token).status, 403);
    EXPECT_EQ(admin_->get("/api/estado/" + token).status, 403);
    EXPECT_EQ(admin_post("/admin/rpis/999999/eliminar", {}),
              (std::vector<Flash>{{"danger", "Error al eliminar el dispositivo"}}));
    EXPECT_TRUE(tenant_registry::obtener_rpi(sala2["token"]));
}

TEST_F(RpiRoutes, EditKeepsClearsOrReplacesThePassword) {
    const std::string token =
        make_device("TV", {{"ssh_user", "pi"}, {"ssh_pass", "guardada"}, {"vpn_ip", "10.8.0.60"}});
    ASSERT_TRUE(auth_service().actualizar_ssh_host_key(id_of(token), "SHA256:abc"));
    const Flash updated = {"success", "Dispositivo actualizado correctamente"};
    const Flash dropped = {
        "warning",
        "La dirección VPN cambió: se borró la contraseña SSH guardada. Escribila de nuevo para "
        "usarla con la dirección nueva."};
    struct Case {
        Form changes;
        json expected;
        std::vector<Flash> flashes;
    };
    // Each case starts from the password "guardada" stored for 10.8.0.60.
    const std::vector<Case> cases = {
        {{}, "guardada", {updated}},                                           // empty field: kept
        {{{"ssh_pass", " nueva "}}, "nueva", {updated}},                       // replaced
        {{{"ssh_pass", ""}, {"borrar_ssh_pass", "1"}}, nullptr, {updated}},    // cleared
        {{{"ssh_pass", "otra"}, {"borrar_ssh_pass", "1"}}, "otra", {updated}}, // a typed one wins
        // Another address, or none: the stored password is not kept for it...
        {{{"vpn_ip", "10.8.0.61"}}, nullptr, {dropped, updated}},
        {{{"vpn_ip", ""}}, nullptr, {dropped, updated}},
        {{{"vpn_ip", "10.8.0.61"}, {"borrar_ssh_pass", "1"}}, nullptr, {updated}},
        // ... unless one is typed with it.
        {{{"vpn_ip", "10.8.0.61"}, {"ssh_pass", "para-la-nueva"}}, "para-la-nueva", {updated}},
        // The same address written again is no change.
        {{{"vpn_ip", " 10.8.0.60 "}}, "guardada", {updated}},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(auth_service().actualizar_rpi_nombre(
            id_of(token), "TV", "TV", std::nullopt, std::nullopt, "10.8.0.60", "pi", "guardada"));
        EXPECT_EQ(admin_post(device_path(token, "editar"), edit_form(token, c.changes)), c.flashes)
            << c.expected;
        EXPECT_EQ(device(token)["ssh_pass"], c.expected) << c.expected;
        EXPECT_EQ(device(token)["ssh_user"], "pi");
        // The SSH identity belongs to the device, wherever it answers: it still guards the new
        // address against another machine.
        EXPECT_EQ(device(token)["ssh_host_key"], "SHA256:abc");
    }
}

TEST_F(RpiRoutes, ATypedTokenMustHaveTheFormOfAGeneratedOne) {
    // At a VPN address where nothing answers: a token that got through would be tried there.
    const std::string token =
        make_device("TV", {{"vpn_ip", "127.0.0.1"}, {"ssh_pass", "guardada"}});
    ASSERT_TRUE(AuthService::es_token_valido(token));
    const std::vector<std::string> bad = {
        "x$(touch${IFS}/tmp/pwn)'", // shell
        "abc;rm -rf /x_yz",         // 16 characters, with blanks and ";"
        "Token con blanco",         // 16 characters, with blanks
        "AAAAAAAAAAAAAA==",         // padding
        "AAAAAAAAAAAAAA+/",         // the standard alphabet
        "abc|def&ghi`jk'l",         // 16 characters of shell
        "Corto_0123456",            // too short
        "Largo_01234567890",        // one too many
        "Linea_01\n2345678",        // a line end inside
        "Token\xc3\xb1_01234567",   // a letter outside ASCII (16 bytes)
    };
    for (const auto &wanted : bad) {
        EXPECT_EQ(
            admin_post(device_path(token, "editar"),
                       edit_form(token, {{"token", wanted}, {"nombre", "Otro nombre"}})),
            (std::vector<Flash>{
                {"danger", "Token inválido: debe tener exactamente 16 caracteres, solo letras "
                           "sin acentos, números, «-» o «_». No se guardó ningún cambio."}}))
            << wanted;
        const json d = device(token);
        EXPECT_EQ(d["nombre"], "TV") << wanted;
        EXPECT_EQ(d["ssh_pass"], "guardada") << wanted;
        EXPECT_TRUE(tenant_registry::obtener_rpi(token)) << wanted;
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/pwn"));

    // The generated form, with both "-" and "_": taken (the device, which does not answer, is
    // only warned about).
    const std::string good = "Ab-9_xY0-z_8Q7w6";
    const auto f = admin_post(device_path(token, "editar"), edit_form(token, {{"token", good}}));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].first, "warning");
    EXPECT_EQ(f[1], (Flash{"success", "Dispositivo actualizado correctamente"}));
    EXPECT_TRUE(auth_service().get_rpi_by_token(good));
    EXPECT_TRUE(tenant_registry::obtener_rpi(good));
}

TEST_F(RpiRoutes, EditNamesDoctorAndErrors) {
    const std::string token = make_device("TV", {{"vpn_ip", "127.0.0.1"}});
    EXPECT_EQ(admin_post(device_path(token, "editar"), edit_form(token, {{"nombre_visible", " "}})),
              (std::vector<Flash>{{"danger", "Ambos nombres son obligatorios"}}));
    EXPECT_EQ(admin_post("/admin/rpis/999999/editar", edit_form(token)),
              (std::vector<Flash>{{"danger", "Dispositivo no encontrado"}}));

    // Same token, with a VPN address: the device is never contacted (it would not answer), and
    // the registry follows the names and doctor.
    EXPECT_EQ(admin_post(device_path(token, "editar"),
                         edit_form(token, {{"nombre", "TV 1"},
                                           {"nombre_visible", "Sala de espera"},
                                           {"medico_asignado", "doc"}})),
              (std::vector<Flash>{{"success", "Dispositivo actualizado correctamente"}}));
    const json d = device(token);
    EXPECT_EQ(d["nombre"], "TV 1");
    EXPECT_EQ(d["nombre_visible"], "Sala de espera");
    EXPECT_EQ(d["medico_asignado"], "doc");
    const auto entry = tenant_registry::obtener_rpi(token).value();
    EXPECT_EQ(entry["nombre_visible"], "Sala de espera");
    EXPECT_EQ(entry["medico_asignado"], "doc");
    EXPECT_EQ(entry["clinica_id"], "clin-1");

    // Forgetting the SSH identity clears the stored fingerprint.
    ASSERT_TRUE(auth_service().actualizar_ssh_host_key(id_of(token), "SHA256:abc"));
    admin_post(device_path(token, "editar"), edit_form(token));
    EXPECT_EQ(device(token)["ssh_host_key"], "SHA256:abc");
    admin_post(device_path(token, "editar"), edit_form(token, {{"olvidar_clave_ssh", "1"}}));
    EXPECT_TRUE(device(token)["ssh_host_key"].is_null());
}

TEST_F(RpiRoutes, TokenChangeReKeysTheRegistry) {
    const std::string old_token = make_device("TV");
    ASSERT_TRUE(tenant_registry::actualizar_vpn_ip(old_token, "10.8.0.77"));
    const std::string new_token = "Nuevo-token_0001";
    // No VPN address in the form: stored, with the note to set it on the TV by hand.
    EXPECT_EQ(
        admin_post(device_path(old_token, "editar"), edit_form(old_token, {{"token", new_token}})),
        (std::vector<Flash>{{"info", "No hay IP asignada. Token actualizado en BD, deberá "
                                     "configurarse manualmente en la TV."},
                            {"success", "Dispositivo actualizado correctamente"}}));
    EXPECT_FALSE(auth_service().get_rpi_by_token(old_token));
    EXPECT_FALSE(tenant_registry::obtener_rpi(old_token));
    const auto entry = tenant_registry::obtener_rpi(new_token).value();
    EXPECT_EQ(entry["nombre"], "TV");
    EXPECT_EQ(entry["dsn"], kDsn);
    EXPECT_EQ(entry["vpn_ip"], "10.8.0.77"); // the enrolled address moves with the device
    EXPECT_EQ(admin_->get("/tv/" + old_token).status, 403);
    EXPECT_EQ(admin_->get("/tv/" + new_token).status, 200);
    const HttpResult join = admin_->post_body(
        "/admin/api/rpi/join_vpn",
        json({{"codigo", old_token}, {"pubkey", std::string(43, 'A') + "="}}).dump(),
        "application/json");
    EXPECT_EQ(join.status, 403);

    // With a VPN address the device is asked first; when it does not answer the token changes
    // all the same, with a warning.
    const std::string third = "Tercer-token_002";
    const auto f = admin_post(device_path(new_token, "editar"),
                              edit_form(new_token, {{"token", third}, {"vpn_ip", "127.0.0.1"}}));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].first, "warning");
    EXPECT_EQ(
        f[0].second.rfind(
            "Error al conectar con la TV para cambiar el token: Error al actualizar token: ", 0),
        0u)
        << f[0].second;
    EXPECT_EQ(f[1], (Flash{"success", "Dispositivo actualizado correctamente"}));
    EXPECT_TRUE(auth_service().get_rpi_by_token(third));
    EXPECT_TRUE(tenant_registry::obtener_rpi(third));
    EXPECT_FALSE(tenant_registry::obtener_rpi(new_token));
}

TEST_F(RpiRoutes, StatusInformationAndRestartOfUnreachableDevices) {
    const std::string sin_vpn = make_device("Sin VPN");
    const std::string apagado = make_device("Apagado", {{"vpn_ip", "127.0.0.1"}});
    for (const std::string &token : {std::string("NoExiste00000000"), sin_vpn}) {
        HttpResult r = admin_->get("/admin/rpis/" + token + "/ping");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json(), json({{"status", "offline"}}));
        r = admin_->get("/admin/rpis/" + token + "/info");
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.json(), json({{"status", "error"},
                                  {"message", "Dispositivo no encontrado o sin VPN IP"}}));
        EXPECT_EQ(admin_post("/admin/rpis/" + token + "/reboot", {}),
                  (std::vector<Flash>{{"danger", "Dispositivo no encontrado o sin VPN IP"}}));
    }
    ::testing::internal::CaptureStdout();
    HttpResult r = admin_->get("/admin/rpis/" + apagado + "/ping");
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Ping failed for 127.0.0.1: "),
              std::string::npos);
    EXPECT_EQ(r.json(), json({{"status", "offline"}}));
    r = admin_->get("/admin/rpis/" + apagado + "/info");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["status"], "error");
    EXPECT_EQ(r.json()["data"]["uptime"], "Error");
    EXPECT_EQ(r.json()["data"]["logs"].get<std::string>().rfind("Error de conexión SSH: ", 0), 0u);
    const auto f = admin_post("/admin/rpis/" + apagado + "/reboot", {});
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].first, "danger");
    EXPECT_EQ(f[0].second.rfind("Error al reiniciar: ", 0), 0u);
    EXPECT_TRUE(device(apagado)["ssh_host_key"].is_null());
}

// --- With a device that answers (a real sshd on 127.0.0.1) --------------------------------

class SshRpiRoutes : public RpiRoutes {
  protected:
    // Wrong by default: the devices' own credentials must be the ones used.
    virtual std::string default_password() const { return "no-es-esta"; }
    void SetUp() override {
        OSTREVIA_REQUIRE_SSH();
        account_ = *testing::ssh_account();
        sshd_ = std::make_unique<testing::TestSshd>(account_);
        start_devices({{"RPI_SSH_PORT", std::to_string(sshd_->port())},
                       {"RPI_SSH_DEFAULT_USER", account_.user},
                       {"RPI_SSH_DEFAULT_PASSWORD", default_password()}});
        sign_in_admin(kDsn);
        for (const auto &f : RPiManager::startup_files(account_.user))
            fs::remove(f);
    }
    void TearDown() override {
        if (sshd_) {
            for (const auto &f : RPiManager::startup_files(account_.user))
                fs::remove(f);
        }
        RpiRoutes::TearDown();
    }

    testing::SshAccount account_;
    std::unique_ptr<testing::TestSshd> sshd_;
};

SSH_TEST_F(SshRpiRoutes, HostKeyIsTrustedOnFirstUseAndRefusedWhenItChanges) {
    const std::string token =
        make_device("TV", {{"vpn_ip", "127.0.0.1"}, {"ssh_pass", account_.password}});
    EXPECT_EQ(admin_->get("/admin/rpis/" + token + "/ping").json(), json({{"status", "online"}}));
    const std::string first = sshd_->fingerprint();
    EXPECT_EQ(device(token)["ssh_host_key"], first);

    HttpResult info = admin_->get("/admin/rpis/" + token + "/info");
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.json()["status"], "success");
    EXPECT_EQ(info.json()["data"]["uptime"].get<std::string>().rfind("up ", 0), 0u);
    EXPECT_EQ(admin_post("/admin/rpis/" + token + "/reboot", {}),
              (std::vector<Flash>{{"success", "Reinicio enviado con éxito"}}));
    EXPECT_EQ(sshd_->sudo_stdin(), account_.password + "\n");
    sshd_->clear_records();

    // Someone else answers at the address: refused, and the stored identity stays.
    sshd_->replace_host_key();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(admin_->get("/admin/rpis/" + token + "/ping").json(), json({{"status", "offline"}}));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(devices::kHostKeyChanged),
              std::string::npos);
    EXPECT_EQ(admin_post("/admin/rpis/" + token + "/reboot", {}),
              (std::vector<Flash>{
                  {"danger", std::string("Error al reiniciar: ") + devices::kHostKeyChanged}}));
    info = admin_->get("/admin/rpis/" + token + "/info");
    EXPECT_EQ(info.status, 500);
    EXPECT_EQ(info.json()["data"]["logs"],
              std::string("Error de conexión SSH: ") + devices::kHostKeyChanged);
    EXPECT_FALSE(sshd_->sudo_args(false));
    EXPECT_EQ(device(token)["ssh_host_key"], first);

    // "Olvidar identidad SSH": the next connection trusts the new key.
    admin_post(device_path(token, "editar"), edit_form(token, {{"olvidar_clave_ssh", "1"}}));
    EXPECT_TRUE(device(token)["ssh_host_key"].is_null());
    EXPECT_EQ(admin_->get("/admin/rpis/" + token + "/ping").json(), json({{"status", "online"}}));
    EXPECT_EQ(device(token)["ssh_host_key"], sshd_->fingerprint());
    EXPECT_NE(sshd_->fingerprint(), first);
}

SSH_TEST_F(SshRpiRoutes, TokenChangeRewritesTheDeviceWithItsStoredCredentials) {
    const std::string token =
        make_device("TV", {{"vpn_ip", "127.0.0.1"}, {"ssh_pass", account_.password}});
    const std::string kiosk = RPiManager::startup_files(account_.user).at(0);
    fs::create_directories(fs::path(kiosk).parent_path());
    std::ofstream(kiosk) << "@chromium --kiosk http://10.0.0.9:5001/tv/" << token << "\n";
    for (fs::path p = kiosk; p != fs::path(account_.home); p = p.parent_path()) {
        ::chown(p.c_str(), account_.uid, account_.gid);
    }

    // The password field left empty: the stored password signs in (the configured default is
    // wrong).
    const std::string nuevo = "TokenNuevo_12345";
    EXPECT_EQ(
        admin_post(device_path(token, "editar"), edit_form(token, {{"token", nuevo}})),
        (std::vector<Flash>{
            {"info", "Token actualizado en la TV y reiniciando. Token actualizado y TV reiniciada"},
            {"success", "Dispositivo actualizado correctamente"}}));
    std::string content;
    util::read_file(kiosk, content);
    EXPECT_EQ(content, "@chromium --kiosk http://srv.example/Ostrevia/tv/" + nuevo + "\n");
    EXPECT_EQ(sshd_->sudo_stdin(), account_.password + "\n");
    EXPECT_EQ(device(nuevo)["ssh_pass"], account_.password);
    EXPECT_EQ(device(nuevo)["ssh_host_key"], sshd_->fingerprint());
    EXPECT_TRUE(tenant_registry::obtener_rpi(nuevo));
    EXPECT_FALSE(tenant_registry::obtener_rpi(token));

    // A second change finds the address the first one wrote.
    sshd_->clear_records();
    admin_post(device_path(nuevo, "editar"), edit_form(nuevo, {{"token", "TokenTercero_123"}}));
    util::read_file(kiosk, content);
    EXPECT_EQ(content, "@chromium --kiosk http://srv.example/Ostrevia/tv/TokenTercero_123\n");
}

SSH_TEST_F(SshRpiRoutes, TheStoredPasswordNeverGoesToANewAddress) {
    // Stored for another address; the device at 127.0.0.1 would take it (the configured default
    // is wrong).
    const std::string token =
        make_device("TV", {{"vpn_ip", "192.0.2.10"}, {"ssh_pass", account_.password}});
    const std::string kiosk = RPiManager::startup_files(account_.user).at(0);
    fs::create_directories(fs::path(kiosk).parent_path());
    std::ofstream(kiosk) << "@chromium --kiosk http://10.0.0.9:5001/tv/" << token << "\n";
    for (fs::path p = kiosk; p != fs::path(account_.home); p = p.parent_path()) {
        ::chown(p.c_str(), account_.uid, account_.gid);
    }

    // The address changed with the token, no password typed: the new address is no enrolled
    // one, so no password at all goes there, and the change fails.
    const auto f =
        admin_post(device_path(token, "editar"),
                   edit_form(token, {{"token", "TokenNuevo_12345"}, {"vpn_ip", "127.0.0.1"}}));
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].first, "warning");
    EXPECT_EQ(f[0].second, std::string("Error al conectar con la TV para cambiar el token: Error "
                                       "al actualizar token: ") +
                               kNoPasswordForAddress)
        << f[0].second;
    EXPECT_EQ(f[1].first, "warning");
    std::string content;
    util::read_file(kiosk, content);
    EXPECT_EQ(content, "@chromium --kiosk http://10.0.0.9:5001/tv/" + token + "\n");
    EXPECT_FALSE(sshd_->sudo_args(false));
    EXPECT_TRUE(device("TokenNuevo_12345")["ssh_pass"].is_null());
    EXPECT_EQ(admin_->get("/admin/rpis/TokenNuevo_12345/ping").json(),
              json({{"status", "offline"}}));
    EXPECT_FALSE(sshd_->sudo_args(false));

    // Typed again for the new address: used.
    admin_post(device_path("TokenNuevo_12345", "editar"),
               edit_form("TokenNuevo_12345", {{"ssh_pass", account_.password}}));
    EXPECT_EQ(admin_->get("/admin/rpis/TokenNuevo_12345/ping").json(),
              json({{"status", "online"}}));
}

// The password every device shares (RPI_SSH_DEFAULT_PASSWORD) goes only to the address a device
// received at its own VPN enrolment. Here it is the device's real password: had it gone to an
// address typed by hand, the device there would have taken it, and sshd's log would say so.
class SshDefaultPassword : public SshRpiRoutes {
  protected:
    std::string default_password() const override { return account_.password; }
};

SSH_TEST_F(SshDefaultPassword, GoesOnlyToTheVpnAddressOfTheDevicesOwnEnrolment) {
    struct Case {
        const char *what;
        std::optional<std::string> enrolled; // the address its enrolment handed out
        bool sent;
    };
    const std::vector<Case> cases = {
        {"dirección tecleada, sin alta en la VPN", std::nullopt, false},
        {"dirección tecleada, con alta en otra dirección", "10.8.0.50", false},
        {"la dirección de su alta", "127.0.0.1", true},
    };
    int n = 0;
    for (const Case &c : cases) {
        // The device answers at 127.0.0.1, typed on its record; it has no password of its own.
        const std::string token =
            make_device("TV " + std::to_string(++n), {{"vpn_ip", "127.0.0.1"}});
        if (c.enrolled) // what the enrolment records for it
            tenant_registry::registrar_alta_vpn(token, *c.enrolled, testing::kServerKey);
        sshd_->clear_records();
        const std::size_t connections = sshd_->connections();
        const std::size_t sign_ins = sshd_->sign_ins();

        ::testing::internal::CaptureStdout();
        const json ping = admin_->get("/admin/rpis/" + token + "/ping").json();
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(ping, json({{"status", c.sent ? "online" : "offline"}})) << c.what;
        const auto rebooted = admin_post("/admin/rpis/" + token + "/reboot", {});
        const std::string new_token = "Token_Nuevo-" + std::to_string(n) + "abc";
        const auto changed =
            admin_post(device_path(token, "editar"), edit_form(token, {{"token", new_token}}));
        ASSERT_FALSE(rebooted.empty());
        ASSERT_FALSE(changed.empty());
        if (c.sent) {
            EXPECT_EQ(rebooted[0], Flash("success", "Reinicio enviado con éxito")) << c.what;
            EXPECT_EQ(changed[0].first, "info") << c.what;
            EXPECT_EQ(sshd_->sudo_stdin(), account_.password + "\n") << c.what;
            EXPECT_EQ(sshd_->sign_ins() - sign_ins, 3u) << c.what << "\n" << sshd_->log();
        } else {
            EXPECT_EQ(rebooted[0],
                      Flash("danger", std::string("Error al reiniciar: ") + kNoPasswordForAddress))
                << c.what;
            EXPECT_EQ(changed[0],
                      Flash("warning", std::string("Error al conectar con la TV para cambiar el "
                                                   "token: Error al actualizar token: ") +
                                           kNoPasswordForAddress))
                << c.what;
            // Not even a connection: no password, right or wrong, was tried at the address.
            EXPECT_EQ(sshd_->connections(), connections) << c.what << "\n" << sshd_->log();
            EXPECT_EQ(sshd_->sign_ins(), sign_ins) << c.what;
            EXPECT_FALSE(sshd_->sudo_stdin(false)) << c.what;
        }
    }
}

} // namespace
} // namespace ostrevia
