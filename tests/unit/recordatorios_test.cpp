// The reminder message template and the WhatsApp and e-mail links built from it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "desk/recordatorios.hpp"
#include "support/test_env.hpp"

namespace ostrevia::recordatorios {
namespace {

using json = nlohmann::ordered_json;

// Fills a reminder template from one fixed appointment and turns the text into WhatsApp and mailto
// links, comparing exact strings. The appointment holds its date and time in stored form,
// 2030-03-07 and 09:30:00, and the expected texts show them as 07/03/2030 and 09:30. The template
// tests cover substitution and the stored setting with its default; the link tests then pass a
// template in directly, so they need no settings.
const Datos kDatos{"Ana Gómez", "2030-03-07", "09:30:00", "Dra. Paz", "3", "Clínica Sur"};

TEST(AplicarPlantilla, PlaceholdersUnknownNamesAndBraces) {
    // A brace that does not open a known name is copied and the scan goes on after it. In
    // "{fecha{hora}" the first brace fails that way, so "{fecha" stays and "{hora}" is still
    // replaced. In "{{paciente}}" the outer pair stays round the value.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{paciente}|{fecha}|{hora}|{medico}|{consultorio}|{clinica}",
         "Ana Gómez|07/03/2030|09:30|Dra. Paz|3|Clínica Sur"},
        {"{paciente} y otra vez {paciente}", "Ana Gómez y otra vez Ana Gómez"},
        // Unknown names, other spellings and lone braces stay as typed.
        {"Hola {nombre}, {Paciente} { paciente }", "Hola {nombre}, {Paciente} { paciente }"},
        {"{{paciente}}", "{Ana Gómez}"},
        {"llaves { sueltas } y {} vacías", "llaves { sueltas } y {} vacías"},
        {"sin cerrar {paciente", "sin cerrar {paciente"},
        {"} al revés {", "} al revés {"},
        {"{fecha{hora}", "{fecha09:30"},
        {"", ""},
    };
    for (const auto &[plantilla, esperado] : cases) {
        EXPECT_EQ(aplicar_plantilla(plantilla, kDatos), esperado) << plantilla;
    }
}

// Replacement is a single pass over the template. Replacing one name after another would turn the
// patient text "{clinica} {medico}" into "Clínica Sur Dra. Paz".
TEST(AplicarPlantilla, ValuesAreNotScannedForPlaceholders) {
    Datos datos = kDatos;
    datos.paciente = "{clinica} {medico}";
    EXPECT_EQ(aplicar_plantilla("{paciente} en {clinica}", datos),
              "{clinica} {medico} en Clínica Sur");
}

TEST(AplicarPlantilla, DefaultTemplateReadsAsTheDeskSendsIt) {
    EXPECT_EQ(aplicar_plantilla(plantilla_por_defecto(), kDatos),
              "Hola Ana Gómez, le recordamos su turno del 07/03/2030 a las 09:30 con Dra. Paz "
              "(consultorio 3). Si no puede asistir, por favor avísenos. Clínica Sur");
}

TEST(Plantilla, StoredInTheInstallationSettingsWithTheDefaultOtherwise) {
    testing::TempDir dir;
    // The configuration in the temporary folder comes first, so the settings read and written
    // below belong to this test.
    testing::install_test_config(dir.path(), {{"SECRET_KEY", "k"}});
    EXPECT_EQ(plantilla(), plantilla_por_defecto());
    settings::set(kClavePlantilla, "Turno {fecha}");
    EXPECT_EQ(plantilla(), "Turno {fecha}");
    // A value that is not usable text falls back to the default.
    for (const json &v : {json(""), json(42), json(nullptr)}) {
        // Replaces the usable text stored just before, so getting the default back shows the bad
        // value was rejected.
        settings::set(kClavePlantilla, v);
        EXPECT_EQ(plantilla(), plantilla_por_defecto()) << v.dump();
    }
}

TEST(Enlaces, WhatsAppAndMailLinksCarryTheEncodedMessage) {
    // The phone is a local mobile number: the leading 0 and the 15 go, and 54 and 9 come before
    // area code 11, giving 5491155551234. The blanks round the address must be trimmed.
    const json r = enlaces(kDatos, "011 15 5555-1234", " ana@example.com ", "AR",
                           "Hola {paciente} & {hora}?\nGracias");
    EXPECT_EQ(r["mensaje"], "Hola Ana Gómez & 09:30?\nGracias");
    // The "&" and "?" of the message are encoded, so they cannot end the text parameter. "ó" is
    // two UTF-8 bytes, %C3%B3.
    EXPECT_EQ(
        r["whatsapp"],
        "https://wa.me/5491155551234?text=Hola%20Ana%20G%C3%B3mez%20%26%2009%3A30%3F%0AGracias");
    EXPECT_FALSE(r.contains("whatsapp_error"));
    // The mail body turns the newline into %0D%0A, where the WhatsApp text has %0A alone.
    EXPECT_EQ(r["correo"],
              "mailto:ana@example.com?subject=Recordatorio%20de%20turno%20-%20Cl%C3%ADnica%20Sur"
              "&body=Hola%20Ana%20G%C3%B3mez%20%26%2009%3A30%3F%0D%0AGracias");
    EXPECT_FALSE(r.contains("correo_error"));
}

TEST(Enlaces, UnusableContactsGiveNoLinkAndTheReason) {
    struct Case {
        std::string telefono, email, whatsapp_error, correo_error;
    };
    // The phone errors have three wordings: none given, digits that make no valid number, and text
    // not recognised as a number.
    const std::vector<Case> cases = {
        {"", "", "El paciente no tiene teléfono cargado.",
         "El paciente no tiene correo electrónico cargado."},
        {"123", "ana", "El teléfono «123» no es un número válido.",
         "El correo electrónico «ana» no es válido."},
        {"abc", "ana@@x.com", "No se reconoce el teléfono «abc» como un número válido.",
         "El correo electrónico «ana@@x.com» no es válido."},
        {"123", "ana @x.com", "El teléfono «123» no es un número válido.",
         "El correo electrónico «ana @x.com» no es válido."},
        {"123", "ana@localhost", "El teléfono «123» no es un número válido.",
         "El correo electrónico «ana@localhost» no es válido."},
        // Characters that would add fields to the mailto: link.
        {"", "ana@x.com?bcc=otro", "El paciente no tiene teléfono cargado.",
         "El correo electrónico «ana@x.com?bcc=otro» no es válido."},
        {"", "ana@x.com&body=x", "El paciente no tiene teléfono cargado.",
         "El correo electrónico «ana@x.com&body=x» no es válido."},
    };
    for (const auto &c : cases) {
        const json r = enlaces(kDatos, c.telefono, c.email, "AR", plantilla_por_defecto());
        // Adds the contacts to failure messages, since the checks below do not name the case.
        SCOPED_TRACE(c.telefono + " / " + c.email);
        // The link key stays present with a null value, which reading a const object by key relies
        // on. The error keys, in contrast, are absent on success.
        EXPECT_TRUE(r["whatsapp"].is_null());
        EXPECT_EQ(r["whatsapp_error"], c.whatsapp_error);
        EXPECT_TRUE(r["correo"].is_null());
        EXPECT_EQ(r["correo_error"], c.correo_error);
    }
}

} // namespace
} // namespace ostrevia::recordatorios
