#include <gtest/gtest.h>

#include <fstream>

#include "accounts/license_client.hpp"
#include "accounts/update_checker.hpp"
#include "support/fake_peer.hpp"
#include "support/test_env.hpp"

namespace ostrevia {
namespace {

using json = nlohmann::ordered_json;
using testing::FakePeer;
using testing::PeerAnswer;

// gtest builds a new fixture for each test, so the peer's list of requests starts empty. The
// folder and the peer are members and exist before SetUp, which needs both the path and the
// address.
class LicenseClientTest : public ::testing::Test {
  protected:
    // The address is given with a trailing slash on purpose: the answers below are set for paths
    // with a single one, so the client must not send "//api".
    void SetUp() override {
        testing::install_test_config(
            dir_.path(), {{"SECRET_KEY", "k"}, {"LICENSE_SERVER_URL", peer_.url() + "/"}});
    }
    testing::TempDir dir_;
    FakePeer peer_;
};

TEST_F(LicenseClientTest, WithoutTokenNothingIsSent) {
    const std::string token; // no token
    const auto r = license_client::cambiar_password(token, "a@x.test", "nueva");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message,
              "No hay sesión activa contra el Servidor de Licencias (volvé a loguearte).");
    EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(LicenseClientTest, RequestsRepliesAndFailures) {
    const std::string token = "tok-123";

    peer_.answer("GET", "/api/clinicas/c%2F1%3Fx/usuarios",
                 {200,
                  R"({"success": true, "usuarios": [{"username": "m@x.test", "role": "medico"}]})",
                  "application/json",
                  {}});
    const auto lista = license_client::listar_usuarios(token, "c/1?x");
    EXPECT_FALSE(lista.error.has_value());
    ASSERT_EQ(lista.usuarios.size(), 1u);
    EXPECT_EQ(lista.usuarios[0]["username"], "m@x.test");
    EXPECT_EQ(peer_.requests().back().header("authorization"), "Bearer tok-123");

    peer_.answer("GET", "/api/clinicas/vacia/usuarios",
                 {200, R"({"success": true})", "application/json", {}});
    const auto vacia = license_client::listar_usuarios(token, "vacia");
    EXPECT_TRUE(vacia.usuarios.empty());
    EXPECT_FALSE(vacia.error.has_value());

    peer_.answer("POST", "/api/clinicas/c1/usuarios",
                 {200, R"({"success": false, "message": "Ya existe"})", "application/json", {}});
    const auto creado = license_client::crear_usuario(token, "c1", "n@x.test", "clave", "medico");
    EXPECT_FALSE(creado.ok);
    EXPECT_EQ(creado.message, "Ya existe");
    EXPECT_EQ(
        json::parse(peer_.requests().back().body),
        json::parse(
            R"({"email":"n@x.test","password":"clave","role":"medico","notas":"","consultorio":null,"medico_asignado":null})"));

    peer_.answer("POST", "/api/usuarios/a%2Fb%3F%23%25%40x.test/eliminar",
                 {500, "<h1>Internal</h1>", "text/html", {}});
    const auto borrado = license_client::eliminar_usuario(token, "a/b?#%@x.test");
    EXPECT_FALSE(borrado.ok);
    EXPECT_EQ(borrado.message, "Error del Servidor de Licencias (HTTP 500)");
    EXPECT_EQ(peer_.requests().back().path, "/api/usuarios/a%2Fb%3F%23%25%40x.test/eliminar");

    peer_.answer("POST", "/api/usuarios/m%40x.test/toggle_activo",
                 {200, R"({"success": true})", "application/json", {}});
    EXPECT_TRUE(license_client::toggle_activo(token, "m@x.test", false).ok);
    EXPECT_EQ(json::parse(peer_.requests().back().body)["activo"], false);

    // Anything but a real `true` is a failure with the server's message, never an error.
    for (const std::string success : {"null", "1", "\"true\"", "{}"}) {
        peer_.answer(
            "POST", "/api/usuarios/m%40x.test/eliminar",
            {200, R"({"success": )" + success + R"(, "message": "Raro"})", "application/json", {}});
        const auto r = license_client::eliminar_usuario(token, "m@x.test");
        EXPECT_FALSE(r.ok) << success;
        EXPECT_EQ(r.message, "Raro") << success;
    }

    peer_.answer("GET", "/api/clinicas/lista/usuarios", {200, R"([1, 2])", "application/json", {}});
    const auto rara = license_client::listar_usuarios(token, "lista");
    EXPECT_TRUE(rara.error.has_value());

    peer_.answer("POST", "/api/clinicas/c1/backup_token/revocar",
                 {200, "{}", "application/json", std::chrono::milliseconds(9000)});
    const auto lento = license_client::revocar_backup_token(token, "c1");
    EXPECT_FALSE(lento.ok);
    EXPECT_EQ(lento.message.rfind("No se pudo conectar con el Servidor de Licencias: ", 0), 0u)
        << lento.message;
}

TEST(UpdateChecker, VersionTexts) {
    // Each piece between dots keeps its digits joined, so "10rc2" gives 102. Leading zeros go,
    // "007" to 7, and a text without digits gives 0. The pieces stay as text, so a very long
    // number cannot overflow.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"v1.4.2", {"1", "4", "2"}},
        {"1.10rc2", {"1", "102"}},
        {"2.0-beta", {"2", "0"}},
        {"0.0.0-dev", {"0", "0", "0"}},
        {"", {"0"}},
        {"  vv3.1 ", {"3", "1"}},
        {"1.007", {"1", "7"}},
        {"1.12345678901234567890123", {"1", "12345678901234567890123"}},
    };
    for (const auto &[text, numbers] : cases)
        EXPECT_EQ(update_checker::_parse_version(text), numbers) << text;
    // Pieces are compared from the left, and when one version runs out first the longer one is
    // newer: 1.2.0 beats 1.2, and not the other way round.
    EXPECT_TRUE(update_checker::es_mas_nueva("1.2.0", "1.2"));
    // 10 against 9 as numbers; compared as text, "10" would sort before "9".
    EXPECT_TRUE(update_checker::es_mas_nueva("1.10", "1.9"));
    EXPECT_FALSE(update_checker::es_mas_nueva("1.2", "1.2"));
    EXPECT_FALSE(update_checker::es_mas_nueva("1.2", "1.2.0"));
    // Pieces longer than 64 bits hold still compare as numbers.
    EXPECT_TRUE(update_checker::es_mas_nueva("1.10000000000000000000", "1.9999999999999999999"));
    EXPECT_FALSE(update_checker::es_mas_nueva("1.9999999999999999999", "1.10000000000000000000"));
    // Length alone must not decide: the long piece is 1 once its zeros are dropped, and 1 is more
    // than 0.
    EXPECT_TRUE(update_checker::es_mas_nueva("2.00000000000000000000000001", "2.0"));
}

TEST_F(LicenseClientTest, VersionCheck) {
    testing::TempDir dir;
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the checker reads it.
    std::ofstream(dir.file("VERSION")) << "1.2";
    testing::install_test_config(dir.path(), {{"SECRET_KEY", "k"},
                                              {"LICENSE_SERVER_URL", peer_.url()},
                                              {"UPDATE_CHECK_REPO", "equipo/ostrevia"}});
    peer_.answer("GET", "/api/version/latest",
                 {200, R"({"version": " 1.2.0 "})", "application/json", {}});
    auto r = update_checker::verificar_actualizacion();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->hay_actualizacion);
    EXPECT_EQ(r->version_actual, "1.2");
    EXPECT_EQ(r->version_nueva, "1.2.0");
    // The answer has no download_url, so the link is built from UPDATE_CHECK_REPO. The next answer
    // brings its own, which wins.
    EXPECT_EQ(r->url, "https://github.com/equipo/ostrevia/releases/latest");
    EXPECT_EQ(peer_.requests().back().header("authorization"), "");

    peer_.answer("GET", "/api/version/latest",
                 {200,
                  R"({"version": "1.2", "download_url": "https://d.example/x"})",
                  "application/json",
                  {}});
    r = update_checker::verificar_actualizacion();
    ASSERT_TRUE(r);
    // An equal version still gives a result, with the flag off. An empty result is kept for
    // answers that cannot be used.
    EXPECT_FALSE(r->hay_actualizacion);
    EXPECT_EQ(r->url, "https://d.example/x");

    // Five unusable answers: an error status despite a good body, text that is not JSON, a list, a
    // number where a text is needed, and a blank version. Each gives no result instead of an
    // exception.
    for (const PeerAnswer &bad :
         {PeerAnswer{500, R"({"version": "9"})", "application/json", {}},
          PeerAnswer{200, "no json", "text/plain", {}},
          PeerAnswer{200, R"(["9"])", "application/json", {}},
          PeerAnswer{200, R"({"version": 9})", "application/json", {}},
          PeerAnswer{200, R"({"version": "  "})", "application/json", {}}}) {
        peer_.answer("GET", "/api/version/latest", bad);
        EXPECT_FALSE(update_checker::verificar_actualizacion().has_value()) << bad.body;
    }
}

} // namespace
} // namespace ostrevia
