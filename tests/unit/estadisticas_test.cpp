// The statistics service without a database: periods and the previous one, the insurer names
// that one insurer's spellings share, the ten largest insurers and "Otras", and the empty months
// and weeks filled in.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desk/estadisticas.hpp"

namespace ostrevia::estadisticas {
namespace {

TEST(EstadisticasPeriodo, ThePeriodAndThePreviousOneOfTheSameLength) {
    struct Caso {
        const char *desde, *hasta;
        Periodo esperado;
    };
    // The previous period ends the day before desde and has the same number of days, both ends
    // counted. For March 2026 that is 31 days: 28 in February plus 29, 30 and 31 January. The
    // second case steps back onto a leap day, the third trims its dates, and with both dates empty
    // the period comes from the third argument, here giving 1 to 30 June.
    for (const Caso &c : std::vector<Caso>{
             {"2026-03-01",
              "2026-03-31",
              {"2026-03-01", "2026-03-31", "2026-01-29", "2026-02-28", 31}},
             {"2024-03-01",
              "2024-03-01",
              {"2024-03-01", "2024-03-01", "2024-02-29", "2024-02-29", 1}},
             {" 2026-01-01 ",
              "2026-12-31",
              {"2026-01-01", "2026-12-31", "2025-01-01", "2025-12-31", 365}},
             {"", "", {"2026-06-01", "2026-06-30", "2026-05-02", "2026-05-31", 30}},
         }) {
        SCOPED_TRACE(c.desde);
        const auto p = leer_periodo(c.desde, c.hasta, "2026-06-30");
        // leer_periodo returns either a Periodo or an error text. The text is read only when the
        // assertion fails, so std::get does not throw on a good period; the assertion also ends
        // the test before the std::get<Periodo> below could.
        ASSERT_TRUE(std::holds_alternative<Periodo>(p)) << std::get<std::string>(p);
        const Periodo &got = std::get<Periodo>(p);
        EXPECT_EQ(got.desde, c.esperado.desde);
        EXPECT_EQ(got.hasta, c.esperado.hasta);
        EXPECT_EQ(got.anterior_desde, c.esperado.anterior_desde);
        EXPECT_EQ(got.anterior_hasta, c.esperado.anterior_hasta);
        EXPECT_EQ(got.dias, c.esperado.dias);
    }
    // Refused in turn: a day that does not exist, a month without its zero, a word, an end before
    // its start, a span of six years although both dates are valid and in order, and a single
    // missing date. Only both dates empty together select the default.
    for (const auto &[desde, hasta] :
         std::vector<std::pair<const char *, const char *>>{{"2026-02-29", "2026-03-01"},
                                                            {"2026-1-01", "2026-03-01"},
                                                            {"2026-01-01", "hoy"},
                                                            {"2026-03-02", "2026-03-01"},
                                                            {"2020-01-01", "2026-01-01"},
                                                            {"", "2026-01-01"}}) {
        EXPECT_TRUE(std::holds_alternative<std::string>(leer_periodo(desde, hasta, "2026-06-30")))
            << desde << " " << hasta;
    }
}

TEST(EstadisticasObrasSociales, SpellingsOfOneInsurerShareTheirName) {
    // The key lowers case, drops the accent of vowels but keeps ñ as its own letter, trims the
    // ends and turns each inner run of spaces or tabs into one space. A blank name gives the empty
    // key.
    for (const auto &[nombre, clave] : std::vector<std::pair<std::string, std::string>>{
             {"OSDE", "osde"},
             {"  Ósde ", "osde"},
             {"Galeno  Oro", "galeno oro"},
             {"ÑANDÚ SALUD", "ñandu salud"},
             {"Swiss\tMedical", "swiss medical"},
             {"", ""},
             {"   ", ""},
         }) {
        EXPECT_EQ(clave_obra_social(nombre), clave) << nombre;
    }
}

TEST(EstadisticasArmar, TenLargestInsurersThenOtrasAndEveryMonthOfThePeriod) {
    Json obras = Json::array();
    // Counts fall from 99 for OS 1 to 88 for OS 12, so the expected order is known and exactly two
    // named insurers fall outside the first ten.
    for (int i = 1; i <= 12; ++i)
        obras.push_back({{"obra_social", "OS " + std::to_string(i)}, {"pacientes", 100 - i}});
    // Same key as "OS 1", so both rows must be added before ranking: 99 + 5 = 104.
    obras.push_back({{"obra_social", "os 1"}, {"pacientes", 5}});
    obras.push_back({{"obra_social", nullptr}, {"pacientes", 3}});
    const Json cuentas = {{"turnos", Json::array()},
                          {"consultas", Json::parse(R"([{"mes": "2026-03", "medico": "ana",
                                                         "cantidad": 4}])")},
                          {"nuevos", Json::array()},
                          {"ocupacion", Json::array()},
                          {"medicos_con_turnos", Json::array()},
                          {"obras_sociales", obras}};
    // Both ends fall inside a month and inside a week, so the series must widen to whole months
    // and to weeks starting on Monday.
    const auto periodo = std::get<Periodo>(leer_periodo("2026-01-15", "2026-03-10", "2026-06-30"));
    const Json d = armar(periodo, {std::nullopt, {}}, cuentas);
    // Ten insurers plus "Otras". This has to be an ASSERT: indexing a const JSON array past its
    // end, as the lines below would, is undefined.
    ASSERT_EQ(d["obras_sociales"].size(), 11u);
    EXPECT_EQ(d["obras_sociales"][0], Json::parse(R"({"nombre": "OS 1", "pacientes": 104})"));
    EXPECT_EQ(d["obras_sociales"][9]["nombre"], "OS 10");
    // OS 11 (89), OS 12 (88) and the patients without insurer (3).
    EXPECT_EQ(d["obras_sociales"][10], Json::parse(R"({"nombre": "Otras", "pacientes": 180})"));
    // Ana has a count for March only; the months without one get a zero row under her name, in
    // date order.
    EXPECT_EQ(d["consultas_por_mes"],
              Json::parse(R"([{"mes": "2026-01", "medico": "ana", "cantidad": 0},
                              {"mes": "2026-02", "medico": "ana", "cantidad": 0},
                              {"mes": "2026-03", "medico": "ana", "cantidad": 4}])"));
    // No new patients were given at all, yet January, February and March each have their entry.
    EXPECT_EQ(d["pacientes_nuevos_por_mes"].size(), 3u);
    // Weeks from the Monday of 15/01 (12/01) to that of 10/03 (09/03).
    EXPECT_EQ(d["turnos_por_semana"].size(), 9u);
    EXPECT_EQ(d["turnos_por_semana"][0]["semana"], "2026-01-12");
    // With no appointments there is nothing to divide by, so attendance is null, not 0, which
    // would read as nobody attending.
    EXPECT_EQ(d["resumen"]["asistencia"]["valor"], nullptr);
    // No doctor had appointments: no slot is available.
    EXPECT_EQ(d["ocupacion"][0]["disponibles"], 0);
}

} // namespace
} // namespace ostrevia::estadisticas
