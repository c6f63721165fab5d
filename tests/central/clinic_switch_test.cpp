// Switching between two clinics of one group whose records are each in a PostgreSQL database of
// its own, against the real central account server: a switch moves the whole clinic context, the
// records included, or is refused; the account store stays on its own database.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <set>

#include "accounts/auth.hpp"
#include "accounts/servidor_clinica.hpp"
#include "central_support.hpp"
#include "core/installation_id.hpp"
#include "desk/turnero_routes.hpp"
#include "support/app_fixture.hpp"

namespace ostrevia::testing {
namespace {

const std::string kPass = "clave-admin-1";
const std::string kRechazo =
    "Este equipo no es servidor registrado de Clínica B: no se puede abrir su base de datos.";

// Clinics "ca" (Clínica A) and "cb" (Clínica B) of one group, each with its records in a schema
// of its own role (so that A's credentials open nothing of B's), a patient and an appointment of
// today in each, and an administrator of A.
class ClinicSwitch : public AppTest {
  protected:
    void start_desktop(std::map<std::string, std::string> env = {}) {
        a_ = std::make_unique<PgSchema>(/*own_role=*/true);
        b_ = std::make_unique<PgSchema>(/*own_role=*/true);
        central_.clinic("ca", "Clínica A", credentials_of(a_->dsn()));
        central_.clinic("cb", "Clínica B", credentials_of(b_->dsn()));
        central_.service().store().run(
            [](central::CompatConnection &c) {
                c.execute("UPDATE clinicas SET grupo = (SELECT grupo FROM clinicas WHERE id = ?) "
                          "WHERE id = ?",
                          {std::string("ca"), std::string("cb")});
            },
            true);
        central_.account("admin@a.test", kPass, "admin", "ca");
        env["LICENSE_SERVER_URL"] = central_.url();
        start({.env = env});
        for (const auto &[dsn, letra] : {std::pair{a_->dsn(), "A"}, {b_->dsn(), "B"}}) {
            as_database(dsn, [&, letra = std::string(letra)] {
                db().crear_paciente(
                    {{"nombre", "Paciente de " + letra}, {"usuario", "doc@a.test"}});
                db().crear_turno({{"fecha", turnero_routes::fecha_local()},
                                  {"hora", "10:00"},
                                  {"medico", "doc@a.test"},
                                  {"paciente_nombre", "Turno de " + letra},
                                  {"created_by", "prueba"}});
            });
        }
    }

    // This installation registered as the server of each of `clinicas`; its secret (one per
    // installation and group: the last registration's) kept as the administration page keeps it.
    void register_as_server_of(std::initializer_list<std::string> clinicas) {
        const std::string id = installation::installation_id(config().DATA_DIR);
        std::string secreto;
        for (const auto &c : clinicas) {
            const auto r = central_.service().alta_servidor(c, id, "Servidor del frente");
            ASSERT_TRUE(r.ok) << r.message;
            secreto = *r.value;
        }
        servidor_clinica::guardar_secreto(secreto);
    }

    std::unique_ptr<HttpClient> signed_in_admin() {
        auto c = server().client();
        const HttpResult r =
            c->post_form("/iniciosesion", {{"username", "admin@a.test"}, {"password", kPass}});
        EXPECT_EQ(r.status, 302) << r.body;
        server().take_flashes(*c);
        return c;
    }

    // The names of the patients the administrator's list shows.
    std::set<std::string> patients(HttpClient &c) {
        const HttpResult r = c.get("/admin/api/pacientes");
        EXPECT_EQ(r.status, 200) << r.body;
        std::set<std::string> out;
        const json body = json::parse(r.body, nullptr, false);
        for (const auto &fila : body.value("filas", json::array()))
            out.insert(fila.at(0).get<std::string>());
        return out;
    }

    // A TV device of `clinica` saved from the administration, and the names its screen shows.
    std::set<std::string> device_screen(HttpClient &c, const std::string &nombre,
                                        const std::string &clinica) {
        c.post_form("/admin/rpis/crear", {{"nombre", nombre}, {"clinica_id", clinica}});
        std::string token;
        for (const auto &d : auth_service().listar_rpis(clinica)) {
            if (d.value("nombre", "") == nombre)
                token = d.value("token", "");
        }
        EXPECT_FALSE(token.empty()) << nombre;
        std::set<std::string> out;
        const json estado = server().client()->get("/api/estado/" + token).json();
        EXPECT_TRUE(estado.is_object()) << nombre;
        if (!estado.is_object())
            return out;
        for (const auto &t : estado.value("proximos", json::array()))
            out.insert(t.value("paciente_nombre", ""));
        return out;
    }

    Flash switch_to(HttpClient &c, const std::string &clinica) {
        c.get("/switch_clinica/" + clinica);
        const auto all = server().take_flashes(c);
        return all.empty() ? Flash{} : all.back();
    }

    CentralFixture central_;
    std::unique_ptr<PgSchema> a_, b_;
};

POSTGRES_TEST_F(ClinicSwitch, ASwitchMovesTheRecordsAndTheDevicesToTheOtherClinic) {
    OSTREVIA_REQUIRE_POSTGRES();
    start_desktop();
    register_as_server_of({"ca", "cb"});
    auto admin = signed_in_admin();
    EXPECT_EQ(patients(*admin), (std::set<std::string>{"Paciente de A"}));
    EXPECT_EQ(device_screen(*admin, "TV A", "ca"), (std::set<std::string>{"Turno de A"}));

    EXPECT_EQ(switch_to(*admin, "cb"), (Flash{"success", "Cambiado a clínica: Clínica B"}));
    EXPECT_EQ(server().session(*admin)["active_clinica_id"], "cb");
    EXPECT_EQ(patients(*admin), (std::set<std::string>{"Paciente de B"}));
    // A device saved now gets B's database; A's keeps A's.
    EXPECT_EQ(device_screen(*admin, "TV B", "cb"), (std::set<std::string>{"Turno de B"}));
    const auto tv_a = auth_service().listar_rpis(std::string("ca"));
    ASSERT_EQ(tv_a.size(), 1u);
    EXPECT_EQ(
        server().client()->get("/api/estado/" + tv_a[0].value("token", "")).body.find("Turno de B"),
        std::string::npos);

    EXPECT_EQ(switch_to(*admin, "ca"), (Flash{"success", "Cambiado a clínica: Clínica A"}));
    EXPECT_EQ(patients(*admin), (std::set<std::string>{"Paciente de A"}));
}

POSTGRES_TEST_F(ClinicSwitch, WithoutTheOtherClinicsRegistrationTheSwitchIsRefused) {
    OSTREVIA_REQUIRE_POSTGRES();
    start_desktop();
    register_as_server_of({"ca"});
    auto admin = signed_in_admin();
    const json before = server().session(*admin);
    ASSERT_TRUE(before.contains("db_url"));

    EXPECT_EQ(switch_to(*admin, "cb"), (Flash{"danger", kRechazo}));
    const json after = server().session(*admin);
    for (const char *key : {"active_clinica_id", "active_clinica_nombre", "db_url"})
        EXPECT_EQ(after[key], before[key]) << key;
    // Nothing of A under B's name: the pages still say A, and show A's records.
    const HttpResult page = admin->get("/admin/");
    EXPECT_NE(page.body.find("Clínica A"), std::string::npos);
    EXPECT_EQ(patients(*admin), (std::set<std::string>{"Paciente de A"}));

    // Registered from A's administration as B's server too, the computer switches to B.
    EXPECT_NE(page.body.find("form-registrar-servidor-otra"), std::string::npos);
    admin->post_form("/admin/servidor/registrar",
                     {{"clinica_id", "cb"}, {"nombre", "Servidor del frente"}});
    EXPECT_EQ(server().take_flashes(*admin).back(),
              (Flash{"success", "Esta computadora quedó registrada como servidor de Clínica B: ya "
                                "puede cambiar a esa clínica."}));
    EXPECT_EQ(switch_to(*admin, "cb"), (Flash{"success", "Cambiado a clínica: Clínica B"}));
    EXPECT_EQ(patients(*admin), (std::set<std::string>{"Paciente de B"}));
    // The installation's one secret stands for both clinics: A opens again.
    EXPECT_EQ(switch_to(*admin, "ca"), (Flash{"success", "Cambiado a clínica: Clínica A"}));
    EXPECT_EQ(patients(*admin), (std::set<std::string>{"Paciente de A"}));
}

POSTGRES_TEST_F(ClinicSwitch, InPostgresqlModeTheAccountStoreKeepsItsOwnDatabase) {
    OSTREVIA_REQUIRE_POSTGRES();
    PgSchema cuentas;
    start_desktop({{"DATABASE_BACKEND", "postgresql"}, {"POSTGRES_DSN", cuentas.dsn()}});
    register_as_server_of({"ca"});
    ASSERT_TRUE(auth_service().crear_clinica("sucursal", "Sucursal del Centro").ok);
    auto admin = signed_in_admin();
    ASSERT_TRUE(server().session(*admin).contains("db_url"));
    // The dashboard lists the account store's clinics and devices after a sign-in that brought
    // the clinic's credentials.
    EXPECT_EQ(device_screen(*admin, "TV A", "ca"), (std::set<std::string>{"Turno de A"}));
    const HttpResult r = admin->get("/admin/");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Sucursal del Centro"), std::string::npos);
    EXPECT_NE(admin->get("/admin/rpis").body.find("TV A"), std::string::npos);
    EXPECT_EQ(patients(*admin), (std::set<std::string>{"Paciente de A"}));
}

} // namespace
} // namespace ostrevia::testing
