// Telephone numbers as patients write them, normalised for reminder links.

#include <gtest/gtest.h>

#include "desk/telefonos.hpp"
#include "support/test_env.hpp"

namespace ostrevia::telefonos {
namespace {

TEST(NormalizarTelefono, ArgentineAndForeignNumbersAsPatientsWriteThem) {
    struct Case {
        const char *telefono;
        const char *region;
        const char *numero; // expected digits; empty: refused
    };
    const std::vector<Case> cases = {
        // Buenos Aires mobile without the 9, with the trunk 0 and the national 15, international.
        {"11 5555-1234", "AR", "5491155551234"},
        {"011 15 5555-1234", "AR", "5491155551234"},
        {"0351 15 555-1234", "AR", "5493515551234"},
        {"+54 9 11 5555-1234", "AR", "5491155551234"},
        {"(011) 4555-1234", "AR", "5491145551234"},
        // A number with its own country code needs no region; other regions get no 9.
        {"+34 612 345 678", "AR", "34612345678"},
        {"612 345 678", "ES", "34612345678"},
        {"612 345 678", "es", "34612345678"},
        // Refused: nothing, letters, too short, a mobile without its area code.
        {"", "AR", ""},
        {"   ", "AR", ""},
        {"no tiene", "AR", ""},
        {"123", "AR", ""},
        {"15 5555-1234", "AR", ""},
    };
    for (const auto &c : cases) {
        const NumeroInternacional r = normalizar_telefono(c.telefono, c.region);
        SCOPED_TRACE(std::string(c.telefono) + " / " + c.region);
        EXPECT_EQ(r.numero, c.numero);
        EXPECT_EQ(r.error.empty(), std::string(c.numero) != ""); // a reason exactly when refused
    }
}

TEST(NormalizarTelefono, ReasonsNameTheProblem) {
    EXPECT_EQ(normalizar_telefono(" ", "AR").error, "El paciente no tiene teléfono cargado.");
    EXPECT_EQ(normalizar_telefono("no tiene", "AR").error,
              "No se reconoce el teléfono «no tiene» como un número válido.");
    EXPECT_EQ(normalizar_telefono("15 5555-1234", "AR").error,
              "El teléfono «15 5555-1234» no es un número válido.");
}

TEST(RegionConfigurada, FromTheConfigurationWithArgentinaByDefault) {
    testing::TempDir dir;
    testing::install_test_config(dir.path(), {{"SECRET_KEY", "k"}});
    EXPECT_EQ(region_configurada(), "AR");
    testing::install_test_config(dir.path(), {{"SECRET_KEY", "k"}, {"REGION_TELEFONOS", " es "}});
    EXPECT_EQ(region_configurada(), "ES");
    testing::install_test_config(dir.path(), {{"SECRET_KEY", "k"}, {"REGION_TELEFONOS", ""}});
    EXPECT_EQ(region_configurada(), "AR");
}

} // namespace
} // namespace ostrevia::telefonos
