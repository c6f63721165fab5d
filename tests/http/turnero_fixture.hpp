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

#include "accounts/auth.hpp"
#include "accounts/tenant_registry.hpp"
#include "clinical/database.hpp"
#include "desk/turnero_routes.hpp"
#include "support/app_fixture.hpp"

namespace ostrevia::testing {

using json = nlohmann::ordered_json;

class TurneroTest : public AppTest {
  protected:
    static void SetUpTestSuite() {
        shared_ = new TestApp({.env = {{"SECRET_KEY", "clave-turnero"}}, .scripted_central = true});
        // Two local doctors: the list every clinic falls back on.
        auth_service().crear_usuario("dra.paz", "x", "medico", "Dra. Paz", std::nullopt, "default",
                                     "Consultorio 3");
        auth_service().crear_usuario("dr.sol", "x", "medico", "", std::nullopt, "default",
                                     std::nullopt);
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }

    void SetUp() override {
        clinica_ = "clinica" + std::to_string(++counter_);
        use(*shared_);
    }

    // Signs the client in as `username` of `role` in this test's clinic.
    void sign_in(const std::string &username, const std::string &role,
                 const std::optional<std::string> &medico_asignado = std::nullopt,
                 const std::optional<std::string> &license_token = std::nullopt) {
        json extra = json::object();
        if (medico_asignado)
            extra["medico_asignado"] = *medico_asignado;
        if (license_token)
            extra["license_token"] = *license_token;
        sign_in_as(username, role, clinica_, extra);
    }

    // Runs store calls as a request of this clinic would.
    template <typename F> auto as_clinic(F &&work) {
        return AppTest::as_clinic(clinica_, std::forward<F>(work));
    }

    long long seed(const std::string &fecha, const std::string &hora, const std::string &medico,
                   const std::string &estado = "pendiente",
                   const std::string &nombre = "Paciente") {
        return as_clinic([&] {
            return db().crear_turno({{"paciente_nombre", nombre},
                                     {"fecha", fecha},
                                     {"hora", hora},
                                     {"medico", medico},
                                     {"estado", estado},
                                     {"created_by", "semilla"}});
        });
    }
    json turno(long long id) {
        return as_clinic([&] { return db().get_turno_by_id(id); });
    }
    json turnos_del_dia(const std::string &fecha) {
        return as_clinic([&] { return db().get_turnos(fecha, fecha); });
    }

    // Posts a desk form and gives the flash messages the desk page then shows.
    std::string post_flash(const std::string &path,
                           const std::vector<std::pair<std::string, std::string>> &form) {
        const HttpResult r = client_->post_form(path, form);
        EXPECT_EQ(r.status, 302) << path;
        EXPECT_EQ(r.header("location"), "/turnero");
        return shown_flashes(client_->follow(r).body);
    }

    std::string device(const std::string &nombre, const std::optional<std::string> &nombre_visible,
                       const std::optional<std::string> &medico,
                       const std::optional<std::string> &dsn = std::nullopt) {
        const auto created =
            auth_service().crear_rpi(nombre.empty() ? "tv" : nombre, clinica_, medico);
        EXPECT_TRUE(created.ok) << created.message;
        tenant_registry::guardar_rpi(*created.value, clinica_, nombre, nombre_visible, medico, dsn);
        return *created.value;
    }

    static inline TestApp *shared_ = nullptr;
    static inline std::atomic<int> counter_{0};
    std::string clinica_;
    const std::string hoy_ = turnero_routes::fecha_local();
    const std::string ayer_ = turnero_routes::fecha_local(-1);
    const std::string manana_ = turnero_routes::fecha_local(1);
};

} // namespace ostrevia::testing
