// The statistics counts of the clinical store on SQLite and PostgreSQL, against a small clinic
// whose answers are known: days by state with missed and cancelled visits, booked hours,
// consultations and new patients by month (imports counted by their mapped first date or not at
// all), and insurers as written; for the whole clinic and for one doctor.

#include <algorithm>

#include "database_fixture.hpp"
#include "support/servers.hpp"

namespace ostrevia::testing {
namespace {

// Rows are inserted with plain SQL so that each has an exact date and state, including
// registration times in the past. Changing a row means working out the expected tables of the
// cases again.
class DatabaseEstadisticasTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A skip in the base SetUp returns only from that function. Without this check the inserts
        // would go on with db_ still null.
        if (IsSkipped())
            return;
        // fecha, hora, estado, medico, ausente_at
        const std::vector<std::vector<const char *>> turnos = {
            {"2026-01-05", "09:00", "atendido", "ana", nullptr},
            {"2026-01-07", "09:00", "atendido", "ana", nullptr},
            {"2026-01-07", "10:00", "cancelado", "ana", nullptr},
            {"2026-01-08", "09:00", "pendiente", "ana", "2026-01-09 08:00:00"},
            // A missed visit cancelled afterwards counts as cancelled.
            {"2026-01-09", "12:00", "cancelado", "ana", "2026-01-10 08:00:00"},
            {"2026-01-11", "11:00", "pendiente", "ana", nullptr},
            {"2026-03-02", "09:00", "atendido", "beto", nullptr},
            {"2025-12-15", "09:00", "atendido", "ana", nullptr},
            {"2025-12-16", "09:00", "pendiente", "ana", "2025-12-17 08:00:00"},
            {"2025-09-01", "09:00", "atendido", "ana", nullptr},
        };
        for (const auto &t : turnos) {
            // A null pointer has to become an empty Value, which is stored as SQL NULL: a visit
            // with no absence mark.
            sql("INSERT INTO turnos (paciente_nombre, fecha, hora, estado, medico, created_by, "
                "ausente_at) VALUES ('P', ?, ?, ?, ?, 'sec', ?)",
                {t[0], t[1], t[2], t[3], t[4] ? db_backend::Value(t[4]) : db_backend::Value()});
        }
        // nombre, usuario, fecha_registro, es_solo_paciente, obra_social, estado
        const std::vector<std::vector<const char *>> filas = {
            {"Pérez", "ana", "2025-12-20 10:00:00", "1", "OSDE", "activo"},
            {"Pérez", "ana", "2026-01-10 10:00:00", "0", "OSDE", "activo"},
            {"Gómez", "ana", "2026-01-15 10:00:00", "1", "osde ", "activo"},
            {"Gómez", "ana", "2026-03-03 10:00:00", "0", "osde ", "activo"},
            {"López", "ana", "2026-01-20 10:00:00", "1", "IOMA", "activo"},
            {"Ruiz", "ana", "2026-03-05 00:00:00", "1", "ÓSDE", "activo"},
            {"Vieja", "ana", "2025-06-01 10:00:00", "1", "IOMA", "activo"},
            {"Vieja", "ana", "2026-01-20 11:00:00", "0", "IOMA", "activo"},
            {"Archivado", "ana", "2026-01-02 10:00:00", "1", "PAMI", "exportado"},
            {"Zeta", "beto", "2026-02-10 10:00:00", "1", nullptr, "activo"},
            {"Zeta", "beto", "2026-02-11 10:00:00", "0", nullptr, "activo"},
            // The last day of the period counts whole.
            {"Zeta", "beto", "2026-03-31 23:59:59", "0", nullptr, "activo"},
        };
        for (const auto &f : filas) {
            // es_solo_paciente is bound as a number, the rest as text. A 1 marks a patient's own
            // record and a 0 a consultation, which is how the expected tables count them.
            sql("INSERT INTO historia_clinica (nombre, usuario, fecha_registro, es_solo_paciente, "
                "obra_social, estado) VALUES (?, ?, ?, ?, ?, ?)",
                {f[0], f[1], f[2], std::stoll(f[3]),
                 f[4] ? db_backend::Value(f[4]) : db_backend::Value(), f[5]});
        }
        // López was imported without a first date, Ruiz with one.
        auto id_de = [&](const char *nombre) {
            // Takes the first match, which is enough because López and Ruiz have one row each.
            return sql("SELECT id FROM historia_clinica WHERE nombre = ?", {nombre})[0][0].as_int();
        };
        // The mapped first date decides for imported patients: López has none and is left out of
        // the new patients, while Ruiz counts in 2026-03.
        sql("INSERT INTO importacion_filas (importacion_id, linea, tabla, registro_id, accion, "
            "fecha_alta) VALUES ('i', 2, 'historia_clinica', ?, 'creado', NULL), ('i', 3, "
            "'historia_clinica', ?, 'creado', '2026-03-05')",
            {id_de("López"), id_de("Ruiz")});
    }

    // The first two dates bound the period, both days included. The third is an earlier start for
    // the turnos and nuevos lists: the visit of 2025-12-15 shows in turnos but not in ocupacion,
    // and the one of 2025-09-01 in neither.
    Json estadisticas(std::optional<std::string> medico) {
        return db_->estadisticas({"2026-01-01", "2026-03-31", "2025-10-03", std::move(medico)});
    }

    // The rows as [values...] arrays, for comparing with the expected tables; hours as HH:MM
    // (PostgreSQL gives them with seconds).
    static Json valores(const Json &rows) {
        // The values keep the column order of the query because Json is an ordered_json; a map
        // sorted by key would mix the columns up. Column names are not compared, so a reordered
        // column shows as a wrong table.
        Json out = Json::array();
        for (const auto &r : rows) {
            Json fila = Json::array();
            for (const auto &[k, v] : r.items())
                fila.push_back(k == "hora" ? Json(v.get<std::string>().substr(0, 5)) : v);
            out.push_back(fila);
        }
        return out;
    }
};

TEST_P(DatabaseEstadisticasTest, CountsOfTheClinicAndOfOneDoctor) {
    struct Caso {
        std::optional<std::string> medico;
        Json turnos, ocupacion, medicos, consultas, nuevos, obras_sociales;
    };
    // Parsing text keeps the tables readable and avoids nested braces, which the JSON type may
    // take for an object instead of an array.
    auto J = [](const char *text) { return Json::parse(text); };
    // On 2026-01-07 one visit was attended and one cancelled, so its row ends in 1, 1, 0, and
    // ocupacion has 09:00 but not the cancelled 10:00. The missed visit of 2026-01-08 still counts
    // as a booked hour. In nuevos the middle value is 1 inside the period and 0 before it: January
    // has 2, Gómez and Archivado, without López. Archivado's PAMI is missing from the insurers
    // because that record is exported. A doctor without rows gets empty lists throughout.
    const std::vector<Caso> casos = {
        {std::nullopt, J(R"([["2025-12-15", 0, 0, 1, 0, 0], ["2025-12-16", 0, 0, 0, 0, 1],
               ["2026-01-05", 0, 0, 1, 0, 0], ["2026-01-07", 0, 0, 1, 1, 0],
               ["2026-01-08", 0, 0, 0, 0, 1], ["2026-01-09", 0, 0, 0, 1, 0],
               ["2026-01-11", 1, 0, 0, 0, 0], ["2026-03-02", 0, 0, 1, 0, 0]])"),
         J(R"([["2026-01-05", "09:00", 1], ["2026-01-07", "09:00", 1],
               ["2026-01-08", "09:00", 1], ["2026-01-11", "11:00", 1],
               ["2026-03-02", "09:00", 1]])"),
         J(R"([["ana"], ["beto"]])"),
         J(R"([["2026-01", "ana", 2], ["2026-02", "beto", 1], ["2026-03", "ana", 1],
               ["2026-03", "beto", 1]])"),
         J(R"([["2025-12", 0, 1], ["2026-01", 1, 2], ["2026-02", 1, 1], ["2026-03", 1, 1]])"),
         J(R"([["IOMA", 2], ["OSDE", 1], ["osde ", 1], ["ÓSDE", 1], [null, 1]])")},
        {std::string("ana"), J(R"([["2025-12-15", 0, 0, 1, 0, 0], ["2025-12-16", 0, 0, 0, 0, 1],
               ["2026-01-05", 0, 0, 1, 0, 0], ["2026-01-07", 0, 0, 1, 1, 0],
               ["2026-01-08", 0, 0, 0, 0, 1], ["2026-01-09", 0, 0, 0, 1, 0],
               ["2026-01-11", 1, 0, 0, 0, 0]])"),
         J(R"([["2026-01-05", "09:00", 1], ["2026-01-07", "09:00", 1],
               ["2026-01-08", "09:00", 1], ["2026-01-11", "11:00", 1]])"),
         J(R"([["ana"]])"), J(R"([["2026-01", "ana", 2], ["2026-03", "ana", 1]])"),
         J(R"([["2025-12", 0, 1], ["2026-01", 1, 2], ["2026-03", 1, 1]])"),
         J(R"([["IOMA", 2], ["OSDE", 1], ["osde ", 1], ["ÓSDE", 1]])")},
        {std::string("nadie"), J("[]"), J("[]"), J("[]"), J("[]"), J("[]"), J("[]")},
    };
    for (const auto &caso : casos) {
        // Names the doctor in a failure message, since all the cases share the same checks.
        SCOPED_TRACE(caso.medico.value_or("(clínica)"));
        const Json e = estadisticas(caso.medico);
        EXPECT_EQ(valores(e["turnos"]), caso.turnos);
        EXPECT_EQ(valores(e["ocupacion"]), caso.ocupacion);
        EXPECT_EQ(valores(e["medicos_con_turnos"]), caso.medicos);
        EXPECT_EQ(valores(e["consultas"]), caso.consultas);
        EXPECT_EQ(valores(e["nuevos"]), caso.nuevos);
        // Insurers of equal counts come in no particular order.
        Json obras = valores(e["obras_sociales"]);
        // Highest count first, then the JSON text, which gives the null insurer a place among the
        // strings. Sorting both sides by the same rule also keeps the backends' collations out of
        // the comparison.
        std::sort(obras.begin(), obras.end(), [](const Json &a, const Json &b) {
            return a[1] != b[1] ? a[1] > b[1] : a[0].dump() < b[0].dump();
        });
        // The case is const, so a copy is sorted.
        Json esperadas = caso.obras_sociales;
        std::sort(esperadas.begin(), esperadas.end(), [](const Json &a, const Json &b) {
            return a[1] != b[1] ? a[1] > b[1] : a[0].dump() < b[0].dump();
        });
        EXPECT_EQ(obras, esperadas);
    }
}

TEST_P(DatabaseEstadisticasTest, AnEmptyPeriodCountsNothing) {
    // Even the earlier start, 2029-12-01, lies after the last row, which is from 2026-03-31. The
    // insurers are still five groups: OSDE, "osde " with its blank, ÓSDE, IOMA and none.
    const Json e = db_->estadisticas({"2030-01-01", "2030-01-31", "2029-12-01", std::nullopt});
    for (const char *clave : {"turnos", "consultas", "nuevos", "ocupacion", "medicos_con_turnos"})
        EXPECT_TRUE(e[clave].empty()) << clave;
    // Insurers are those of the present patients, whatever the period.
    EXPECT_EQ(e["obras_sociales"].size(), 5u);
}

// One set of expected tables serves all the backends, so a query that groups or cuts dates
// differently on one of them fails there.
OSTREVIA_STORE_BACKENDS(DatabaseEstadisticasTest);

} // namespace
} // namespace ostrevia::testing
