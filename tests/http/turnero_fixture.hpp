#pragma once
// The real application with the desk's data for the `turnero` tests: one data directory and
// server for the whole suite (the shared store instances keep the paths they were made with),
// a fresh clinic id per test, a scriptable central account server, and helpers that seed
// appointments, patients, staff and devices through the real stores.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/app_factory.hpp"
#include "accounts/auth.hpp"
#include "clinical/database.hpp"
#include "db/request_scope.hpp"
#include "desk/turnero_routes.hpp"
#include "clinical/database.hpp"
#include "accounts/auth.hpp"
#include "accounts/tenant_registry.hpp"
#include "support/fake_peer.hpp"
#include "support/http_support.hpp"
#include "support/test_env.hpp"

namespace ostrevia::testing {

using json = nlohmann::ordered_json;

class TurneroTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        central_ = new FakePeer();
        install_test_config(dir_->path(), {{"SECRET_KEY", "clave-turnero"},
                                           {"LICENSE_SERVER_URL", central_->url()}});
        // Two local doctors: the list every clinic falls back on.
        auth_service().crear_usuario("dra.paz", "x", "medico", "Dra. Paz", std::nullopt, "default", "Consultorio 3");
        auth_service().crear_usuario("dr.sol", "x", "medico", "", std::nullopt, "default", std::nullopt);
        server_ = new ServerThread(create_app(current_config()));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete central_;
        delete dir_;
    }

    void SetUp() override {
        clinica_ = "clinica" + std::to_string(++counter_);
        client_ = std::make_unique<HttpClient>(server_->port());
    }

    // Signs the client in as `username` of `role` in this test's clinic.
    void sign_in(const std::string& username, const std::string& role,
                 const std::optional<std::string>& medico_asignado = std::nullopt,
                 const std::optional<std::string>& license_token = std::nullopt) {
        json s = signed_in_session(username, role, clinica_);
        if (medico_asignado) s["medico_asignado"] = *medico_asignado;
        if (license_token) s["license_token"] = *license_token;
        client_->clear_cookies();
        client_->set_cookie("session", make_session_cookie(server_->app(), s));
    }

    // Runs store calls as a request of this clinic would.
    template <typename F>
    auto as_clinic(F&& work) {
        const request_scope::FixedState state(std::string(clinica_),
                                              std::map<std::string, std::string>{});
        const request_scope::Bind bind(state);
        return work();
    }

    long long seed(const std::string& fecha, const std::string& hora, const std::string& medico,
                   const std::string& estado = "pendiente", const std::string& nombre = "Paciente") {
        return as_clinic([&] {
            return db().crear_turno({{"paciente_nombre", nombre}, {"fecha", fecha}, {"hora", hora},
                                     {"medico", medico}, {"estado", estado}, {"created_by", "semilla"}});
        });
    }
    json turno(long long id) {
        return as_clinic([&] { return db().get_turno_by_id(id); });
    }
    json turnos_del_dia(const std::string& fecha) {
        return as_clinic([&] { return db().get_turnos(fecha, fecha); });
    }

    // Posts a desk form and gives the flash messages the desk page then shows.
    std::string post_flash(const std::string& path, const std::vector<std::pair<std::string, std::string>>& form) {
        const HttpResult r = client_->post_form(path, form);
        EXPECT_EQ(r.status, 302) << path;
        EXPECT_EQ(r.header("location"), "/turnero");
        return flashes(client_->follow(r).body);
    }
    static std::string flashes(const std::string& page) {
        const auto start = page.find("<div class=\"flashes\"");
        if (start == std::string::npos) return "";
        return page.substr(start, page.find("</div>\n", start) - start);
    }

    std::string device(const std::string& nombre, const std::optional<std::string>& nombre_visible,
                       const std::optional<std::string>& medico, const std::optional<std::string>& dsn = std::nullopt) {
        const auto created = auth_service().crear_rpi(nombre.empty() ? "tv" : nombre, clinica_, medico);
        EXPECT_TRUE(created.ok) << created.message;
        tenant_registry::guardar_rpi(*created.value, clinica_, nombre, nombre_visible, medico, dsn);
        return *created.value;
    }

    static inline TempDir* dir_ = nullptr;
    static inline FakePeer* central_ = nullptr;
    static inline ServerThread* server_ = nullptr;
    static inline std::atomic<int> counter_{0};
    std::string clinica_;
    std::unique_ptr<HttpClient> client_;
    const std::string hoy_ = turnero_routes::fecha_local();
    const std::string ayer_ = turnero_routes::fecha_local(-1);
    const std::string manana_ = turnero_routes::fecha_local(1);
};

}  // namespace ostrevia::testing
