// Every form refuses a value longer than its field admits, before anything is stored, with a
// message that names the field, and gives the form back as typed.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "accounts/auth.hpp"
#include "clinical/database.hpp"
#include "core/field_limits.hpp"
#include "core/settings.hpp"
#include "support/app_fixture.hpp"

namespace ostrevia {
namespace {

using json = nlohmann::ordered_json;
using testing::HttpClient;
using testing::HttpResult;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Takes a string and not a char because "ñ" is two bytes in UTF-8, which the std::string fill
// constructor cannot repeat.
std::string repeat(const std::string &piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The application with the test's own store calls in the default clinic, as the signed-in users'.
class FieldLimitsTest : public testing::AppTest {
  protected:
    void SetUp() override {
        start({.env = {{"SECRET_KEY", "clave-de-prueba"}}});
        work_in_clinic("default");
    }

    std::unique_ptr<HttpClient> client_for(const std::string &user, const std::string &role) {
        return server().client_as(user, role);
    }

    // Counts the rows of a table in the test's clinic. A table name cannot be a bound parameter,
    // so it is joined into the SQL; pass only fixed names, as the tests do.
    long long count(const std::string &table) {
        return db().get_connection([&](Database::Connection &conn) {
            return conn.execute("SELECT COUNT(*) FROM " + table).fetchall().at(0)[0].as_int();
        });
    }
};

// Each limit is tried at its last accepted length and one character beyond it. A value that fits
// gives an empty result; otherwise the result is the whole message.
TEST(FieldLimits, CharactersAreCountedNotBytesAndUnknownFieldsAreOneLine) {
    // Five letters but seven bytes, since "ú" and "ñ" take two each.
    EXPECT_EQ(field_limits::caracteres("Núñez"), 5u);
    EXPECT_FALSE(field_limits::excedido({{"nombre", repeat("ñ", 200)}})); // 400 bytes, 200 letters
    EXPECT_EQ(field_limits::excedido({{"nombre", repeat("ñ", 201)}}),
              "El campo Nombre admite hasta 200 caracteres.");
    EXPECT_FALSE(field_limits::excedido({{"evolucion", std::string(20000, 'a')}}));
    EXPECT_EQ(field_limits::excedido({{"evolucion", std::string(20001, 'a')}}),
              "El campo Evolución admite hasta 20000 caracteres.");
    // A field with no entry of its own gets the limit of 200, and the message shows its raw name
    // in place of a label.
    EXPECT_EQ(field_limits::excedido({{"campo_nuevo", std::string(201, 'a')}}),
              "El campo campo_nuevo admite hasta 200 caracteres.");
}

// Sends one overlong value to each form in the table and checks three things: the message names
// the field, the other values typed are still there when the form is shown again, and the stored
// data has not changed.
TEST_F(FieldLimitsTest, EachFormRefusesAnOverlongFieldBeforeStoringAndKeepsWhatWasTyped) {
    // One character over the limit of short fields; the next is one over the limit of long texts.
    const std::string largo(201, 'x');
    const std::string texto_largo(20001, 'y');
    auto medico = client_for("ana@x.test", "medico");
    auto secretaria = client_for("sec@x.test", "secretaria");
    auto admin = client_for("admin@x.test", "admin");
    auto anonimo = server().client();

    // Records the forms below edit.
    ASSERT_EQ(medico->post_form("/pacientes/nuevo", {{"nombre", "Paciente Uno"}}).status, 302);
    ASSERT_EQ(
        medico->post_form("/consulta/nueva", {{"nombre", "Paciente Uno"}, {"motivo", "control"}})
            .status,
        302);
    // The consultation was inserted last, after the patient's own row in the same table, so the
    // highest id is the consultation's.
    const long long consulta = db().get_connection([](Database::Connection &conn) {
        return conn.execute("SELECT MAX(id) FROM historia_clinica").fetchall().at(0)[0].as_int();
    });
    const std::string editar_consulta = "/consulta/" + std::to_string(consulta) + "/editar";

    struct Case {
        const char *form;
        HttpClient *client;
        std::string path;
        Fields fields;
        std::string message;
        std::string
            kept; // a value typed in the form that the answer shows again ("" when it redirects)
        // Called after the request, to compare the stored data with what was there before. It
        // simply returns true where the case checks only the answer, as for the sign-in.
        std::function<bool()> unchanged;
    };
    // Patients and consultations are rows of one table.
    const auto filas = [&] { return count("historia_clinica"); };
    // Taken after the patient and the consultation above are created and before the first case
    // runs. Since no case may store anything, the same starting counts serve for all of them.
    const long long n_filas = filas();
    const std::size_t n_clinicas = auth_service().listar_clinicas().size();
    // In each case only one field is too long and the others are acceptable, so the message can
    // come from that field alone. A case that expects a redirect leaves "kept" empty. To add a
    // form, give it a check that would notice a stored row or value.
    const std::vector<Case> cases = {
        {"alta de paciente",
         medico.get(),
         "/pacientes/nuevo",
         {{"nombre", largo}, {"obra_social", "Obra Escrita"}},
         "El campo Nombre admite hasta 200 caracteres.",
         "Obra Escrita",
         [&] { return filas() == n_filas; }},
        {"edición de paciente",
         medico.get(),
         "/pacientes/Paciente%20Uno/editar",
         {{"nombre", "Paciente Uno"}, {"direccion", largo}, {"profesion", "Docente escrita"}},
         "El campo Dirección admite hasta 200 caracteres.",
         "Docente escrita",
         [&] {
             // The patient must still be there as well as keep the old address, so a lost record
             // does not pass for an unchanged one.
             const json p = db().get_paciente_info("Paciente Uno", "ana@x.test");
             return p.is_object() && p.value("direccion", json()) != json(largo);
         }},
        {"consulta nueva",
         medico.get(),
         "/consulta/nueva",
         {{"nombre", "Paciente Uno"}, {"motivo", "dolor escrito"}, {"diagnostico", texto_largo}},
         "El campo Diagnóstico admite hasta 20000 caracteres.",
         "dolor escrito",
         [&] { return filas() == n_filas; }},
        {"edición de consulta",
         medico.get(),
         editar_consulta,
         {{"nombre", "Paciente Uno"}, {"motivo", "motivo reescrito"}, {"evolucion", texto_largo}},
         "El campo Evolución admite hasta 20000 caracteres.",
         "motivo reescrito",
         [&] { return db().get_consulta_by_id(consulta)["motivo"] == "control"; }},
        {"turno nuevo",
         secretaria.get(),
         "/turnero/nuevo",
         {{"paciente_nombre", "Paciente Uno"},
          {"medico", "ana@x.test"},
          {"fecha", "2099-01-05"},
          {"hora", "10:00"},
          {"observaciones", texto_largo}},
         "El campo Observaciones admite hasta 20000 caracteres.",
         "",
         [&] { return count("turnos") == 0; }},
        {"cuenta nueva",
         admin.get(),
         "/admin/usuarios/crear",
         {{"username", largo + "@x.test"}, {"password", "clave-larga-1"}},
         "El campo Usuario admite hasta 200 caracteres.",
         "",
         [] { return true; }},
        {"clínica nueva",
         admin.get(),
         "/admin/clinicas/crear",
         {{"nombre", largo}},
         "El campo Nombre admite hasta 200 caracteres.",
         "",
         [&] { return auth_service().listar_clinicas().size() == n_clinicas; }},
        {"dispositivo nuevo",
         admin.get(),
         "/admin/rpis/crear",
         {{"nombre", "Sala"}, {"vpn_ip", largo}},
         "El campo IP de la VPN admite hasta 200 caracteres.",
         "",
         [&] { return auth_service().listar_rpis().empty(); }},
        {"backup secundario",
         admin.get(),
         "/admin/backups/configurar",
         {{"secondary_dir", "/" + largo}},
         "El campo Carpeta del backup secundario admite hasta 200 caracteres.",
         "",
         [] {
             // The setting may be absent or empty; either way the overlong folder was not saved.
             const auto v = settings::get("backup_secondary_dir");
             return !v || *v == json("");
         }},
        {"plantilla de recordatorio",
         admin.get(),
         "/admin/recordatorios",
         {{"plantilla", texto_largo}},
         "El campo Plantilla admite hasta 20000 caracteres.",
         "",
         [&] {
             // A template may already be set, so the check is only that it is not the rejected
             // text.
             const auto v = settings::get("recordatorio_plantilla");
             return !v || *v != json(texto_largo);
         }},
        {"inicio de sesión",
         anonimo.get(),
         "/iniciosesion",
         {{"username", "escrito@x.test"}, {"password", largo}},
         "El campo Contraseña admite hasta 200 caracteres.",
         "escrito@x.test",
         [] { return true; }},
    };
    for (const auto &c : cases) {
        const HttpResult r = c.client->post_form(c.path, c.fields);
        std::string page = r.body;
        // A refusal comes in one of two shapes. A 200 shows the form again with the message and
        // the typed values; a 302 leads to another page that shows the message, so it is followed
        // with the same client to keep the session.
        if (r.status == 302) {
            EXPECT_TRUE(c.kept.empty()) << c.form;
            page = c.client->follow(r).body;
        } else {
            EXPECT_EQ(r.status, 200) << c.form;
            EXPECT_NE(page.find(c.kept), std::string::npos)
                << c.form << ": el formulario no conserva lo escrito";
        }
        EXPECT_NE(page.find(c.message), std::string::npos) << c.form;
        // The check runs last, once any redirect has been followed.
        EXPECT_TRUE(c.unchanged()) << c.form << ": se guardó algo";
    }
}

// The counterpart of the refusals: 200 letters, which are 400 bytes, must pass the form and be
// stored whole.
TEST_F(FieldLimitsTest, ANameAtTheLimitIsStoredAndItsPageOpens) {
    auto medico = client_for("ana@x.test", "medico");
    const std::string nombre = repeat("ñ", 200);
    const HttpResult r = medico->post_form("/pacientes/nuevo", {{"nombre", nombre}});
    ASSERT_EQ(r.status, 302) << r.body;
    // The lookup uses the full name and the doctor who created the patient, so a name cut short on
    // the way to the database would not be found.
    EXPECT_FALSE(db().get_paciente_info(nombre, "ana@x.test").is_null());
}

} // namespace
} // namespace ostrevia
