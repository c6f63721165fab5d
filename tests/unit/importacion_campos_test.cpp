/*
 * Checks the text rules for importing patients and appointments, and one rule for exporting. On
 * the import side, header texts become a list with one field name per column, and a list of that
 * form tells leer_linea what each cell of a row means. A row yields its data and a list of
 * messages in Spanish for the user. The current year is an argument, so the expected dates hold
 * whatever day the tests run. The tests share no state.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "transfer/exportacion.hpp"
#include "transfer/importacion_campos.hpp"

namespace ostrevia {
namespace {

using importacion::Tipo;

TEST(ImportacionCampos, HeaderNamesGuessTheirField) {
    struct Case {
        Tipo tipo;
        const char *encabezado;
        const char *campo;
    };
    // The same header can give a different field for each Tipo: "DNI" is nro_id for patients but
    // paciente_dni for appointments, and "Obra social" is ignored for the latter. Case, accents
    // and outer spaces vary here on purpose, and the internal field names must be accepted as
    // headers too. An unknown or empty header gives "ignorar", not an error.
    const std::vector<Case> cases = {
        {Tipo::pacientes, "Apellido y nombre", "nombre"},
        {Tipo::pacientes, "  NOMBRE ", "nombre"},
        {Tipo::pacientes, "DNI", "nro_id"},
        {Tipo::pacientes, "Nro. de documento", "nro_id"},
        {Tipo::pacientes, "nro_id", "nro_id"},
        {Tipo::pacientes, "Teléfono", "contacto"},
        {Tipo::pacientes, "Celular", "contacto"},
        {Tipo::pacientes, "Obra social", "obra_social"},
        {Tipo::pacientes, "Nro. afiliado", "num_afiliado"},
        {Tipo::pacientes, "Nº de afiliado", "num_afiliado"},
        {Tipo::pacientes, "F. nac.", "fecha_nac"},
        {Tipo::pacientes, "Fecha de nacimiento", "fecha_nac"},
        {Tipo::pacientes, "E-mail", "email"},
        {Tipo::pacientes, "Domicilio", "direccion"},
        {Tipo::pacientes, "Ocupación", "profesion"},
        {Tipo::pacientes, "contacto_familiar", "contacto_familiar"},
        {Tipo::pacientes, "Fecha de alta", "fecha_alta"},
        {Tipo::pacientes, "Observaciones", "ignorar"},
        {Tipo::pacientes, "", "ignorar"},
        {Tipo::turnos, "Paciente", "paciente_nombre"},
        {Tipo::turnos, "DNI", "paciente_dni"},
        {Tipo::turnos, "Médico", "medico"},
        {Tipo::turnos, "Hora", "hora"},
        {Tipo::turnos, "paciente_telefono", "paciente_telefono"},
        {Tipo::turnos, "Obra social", "ignorar"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(importacion::adivinar_campo(c.tipo, c.encabezado), c.campo) << c.encabezado;
    // Surname and first name both go to the name; any other field to its first column only.
    EXPECT_EQ(
        importacion::adivinar_mapeo(Tipo::pacientes, {"Apellido", "Nombre", "DNI", "Documento"}),
        (std::vector<std::string>{"nombre", "nombre", "nro_id", "ignorar"}));
    // Our own export's header maps back onto itself.
    std::vector<std::string> columnas = exportacion::columnas_pacientes();
    // Holds only while each exported column name is recognised as itself and no two of them claim
    // the same field, so a column added to the export needs its name known here.
    EXPECT_EQ(importacion::adivinar_mapeo(Tipo::pacientes, columnas), columnas);
}

TEST(ImportacionCampos, DateFormsAreNormalised) {
    struct Case {
        const char *texto;
        // nullopt means the text was refused; an empty string means the cell was blank, which is
        // accepted.
        std::optional<std::string> fecha;
    };
    // Day comes before month. A two-digit year is read against 2026: 26 gives 2026, but 27 would
    // lie in the future and gives 1927. Both separators must match, the year may lead only with
    // dashes, and the day must exist in that month and year.
    const std::vector<Case> cases = {
        {"03/04/1980", "1980-04-03"},
        {"3/4/1980", "1980-04-03"},
        {"7/8/79", "1979-08-07"},
        {"7/8/05", "2005-08-07"},
        {"1/1/26", "2026-01-01"},
        {"1/1/27", "1927-01-01"},
        {"1980-04-03", "1980-04-03"},
        {"1980-04-03 00:00:00", "1980-04-03"},
        {"03-04-1980", "1980-04-03"},
        {"03.04.1980", "1980-04-03"},
        {"29/02/2024", "2024-02-29"},
        {"", ""},
        {"  ", ""},
        {"29/02/2023", std::nullopt},
        {"31/04/1980", std::nullopt},
        {"13/13/1980", std::nullopt},
        {"03/04-1980", std::nullopt},
        {"1980/04/03", std::nullopt},
        {"mañana", std::nullopt},
        {"3/4", std::nullopt},
        {"123/4/1980", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(importacion::normalizar_fecha(c.texto, 2026), c.fecha) << c.texto;
}

TEST(ImportacionCampos, LinesAreMappedAndChecked) {
    const std::vector<std::string> mapeo = {"nombre", "nombre", "fecha_nac", "ignorar", "contacto"};
    // The two name cells are trimmed and joined with one space, the ignored "x" leaves no key, and
    // the apostrophe before the plus sign is dropped.
    auto linea = importacion::leer_linea(
        Tipo::pacientes, mapeo, {" Peña ", "María", "3/4/80", "x", "'+54 11 5555"}, 2, 2026);
    EXPECT_TRUE(linea.errores.empty());
    EXPECT_EQ(linea.datos, nlohmann::ordered_json::parse(
                               R"({"nombre":"Peña María","fecha_nac":"1980-04-03",
                                   "contacto":"+54 11 5555"})"));
    // A short row reads its missing cells as empty.
    linea = importacion::leer_linea(Tipo::pacientes, mapeo, {"", ""}, 3, 2026);
    // ASSERT rather than EXPECT, since indexing an empty list below would be undefined. The blank
    // date adds no message of its own.
    ASSERT_EQ(linea.errores.size(), 1u);
    EXPECT_EQ(linea.errores[0], "Falta el nombre del paciente.");
    linea = importacion::leer_linea(Tipo::pacientes, mapeo,
                                    {"Ana", "", "ayer", "", std::string(201, 'x')}, 4, 2026);
    // One bad cell does not hide the next: the date and the 201-character contact are both
    // reported, in column order.
    ASSERT_EQ(linea.errores.size(), 2u);
    EXPECT_EQ(linea.errores[0],
              "«ayer» no es una fecha (Fecha de nacimiento); use DD/MM/AAAA o AAAA-MM-DD.");
    EXPECT_EQ(linea.errores[1], "El campo Teléfono / contacto admite hasta 200 caracteres.");
    // 200 characters of two bytes each fit.
    std::string largo;
    // The text takes 400 bytes in UTF-8, so a limit counted in bytes would refuse it.
    for (int i = 0; i < 200; ++i)
        largo += "ñ";
    linea = importacion::leer_linea(Tipo::pacientes, mapeo, {"Ana", "", "", "", largo}, 5, 2026);
    EXPECT_TRUE(linea.errores.empty());
    auto turno = importacion::leer_linea(Tipo::turnos, {"paciente_nombre", "fecha"},
                                         {"Ana", "1/2/2026"}, 2, 2026);
    ASSERT_EQ(turno.errores.size(), 1u);
    EXPECT_EQ(turno.errores[0], "Falta la hora del turno.");
}

TEST(ImportacionCampos, ArchiveEntryNamesStayInTheirFolder) {
    struct Case {
        const char *nombre;
        const char *entrada;
    };
    // Only the part after the last slash or backslash is kept, then colons, control characters
    // such as the newline, and leading dots go. When nothing is left, as with "..", the name
    // becomes "archivo".
    const std::vector<Case> cases = {
        {"placa.png", "placa.png"},
        {"../../etc/passwd", "passwd"},
        {"/etc/shadow", "shadow"},
        {"..", "archivo"},
        {"C:\\Windows\\win.ini", "win.ini"},
        {"c:archivo.txt", "carchivo.txt"},
        {".oculto", "oculto"},
        {"a\nb", "ab"},
        {"", "archivo"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(exportacion::nombre_de_entrada(c.nombre), c.entrada) << c.nombre;
}

} // namespace
} // namespace ostrevia
