// The statistics pages through the real application: each doctor's figures are the doctor's
// own and a doctor cannot name another; the administrator's cover the clinic or one doctor; the
// CSV of every chart says what the JSON says; bad periods get a clear Spanish 400; the page names
// Debian's Chart.js under our own static address.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clinical/database.hpp"
#include "desk/estadisticas.hpp"
#include "support/app_fixture.hpp"
#include "support/servers.hpp"
#include "util/clock.hpp"
#include "util/csv_reader.hpp"

namespace ostrevia {
namespace {

using json = nlohmann::ordered_json;
using testing::HttpClient;
using testing::HttpResult;

// Seeds a small January 2026 into the test database and reads it back over HTTP as two doctors and
// an administrator. sembrar() writes fixed rows, get_json() fetches an answer and celda() picks
// one row of its occupancy table, so the expected numbers can be worked out by hand from those
// rows. Tests that compare figures must call sembrar() before their first request. The JSON answer
// then serves as the reference for the CSV of the same period, and the last test repeats the main
// figures with the session pointed at a PostgreSQL schema.
const std::string &kAna = testing::DosMedicosYAdminTest::kAna;
const std::string &kBeto = testing::DosMedicosYAdminTest::kBeto;

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// 27 days, both ends counted, starting on a Monday, so the weeks begin on 5, 12, 19 and 26
// January. It brings its own "?", so further parameters are appended with "&".
const std::string kEnero = "?desde=2026-01-05&hasta=2026-01-31";

class EstadisticasTest : public testing::DosMedicosYAdminTest {
  protected:
    // January 2026 of a small clinic, written into the database the test's store calls select.
    void sembrar() {
        db().get_connection([](Database::Connection &c) {
            // Columns: fecha, hora, estado, medico, ausente_at. Ana has one attended and one
            // missed appointment, Beto two attended and one cancelled, which gives an attendance
            // of 1/2 for Ana, 2/2 for Beto and 3/4 for the clinic.
            const std::vector<std::vector<std::string>> turnos = {
                {"2026-01-05", "09:00", "atendido", kAna, ""},
                {"2026-01-06", "10:00", "pendiente", kAna, "2026-01-07 08:00:00"},
                {"2026-01-05", "09:00", "atendido", kBeto, ""},
                {"2026-01-07", "09:00", "atendido", kBeto, ""},
                {"2026-01-08", "11:00", "cancelado", kBeto, ""},
            };
            for (const auto &t : turnos) {
                // An empty fifth field is bound as a default Value instead of an empty string, so
                // that appointment carries no time of absence.
                c.execute("INSERT INTO turnos (paciente_nombre, fecha, hora, estado, medico, "
                          "created_by, ausente_at) VALUES ('P', ?, ?, ?, ?, 'sec', ?)",
                          {t[0], t[1], t[2], t[3],
                           t[4].empty() ? db_backend::Value() : db_backend::Value(t[4])});
            }
            // Columns: nombre, usuario, fecha_registro, es_solo_paciente, obra_social. Rows
            // flagged 1 are the new patients, one of Ana's and three of Beto's; rows flagged 0 are
            // consultations. "OSDE", "Ósde" and " osde" must fall into one insurer, and a patient
            // with two rows counts once.
            const std::vector<std::vector<std::string>> filas = {
                {"Ana P", kAna, "2026-01-10 10:00:00", "1", "OSDE"},
                {"Ana P", kAna, "2026-01-12 10:00:00", "0", "OSDE"},
                {"Beto P", kBeto, "2026-01-11 10:00:00", "1", "Ósde"},
                {"Beto P", kBeto, "2026-01-12 10:00:00", "0", "Ósde"},
                {"Beto Q", kBeto, "2026-01-20 10:00:00", "1", " osde"},
                {"=Fórmula", kBeto, "2026-01-21 10:00:00", "1", "=HYPERLINK(\"x\")"},
            };
            for (const auto &f : filas) {
                c.execute("INSERT INTO historia_clinica (nombre, usuario, fecha_registro, "
                          "es_solo_paciente, obra_social) VALUES (?, ?, ?, ?, ?)",
                          {f[0], f[1], f[2], std::stoll(f[3]), f[4]});
            }
        });
    }

    // Uses EXPECT because a gtest ASSERT needs a function returning void. On another status the
    // failure is recorded with path and body, and an empty object comes back without parsing the
    // body.
    static json get_json(HttpClient &c, const std::string &path) {
        const HttpResult r = c.get(path);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return r.status == 200 ? r.json() : json::object();
    }

    // A chart's row of the occupancy table.
    static json celda(const json &d, int dia, const std::string &hora) {
        for (const auto &f : d["ocupacion"]) {
            if (f["dia_semana"] == dia && f["hora"] == hora)
                return f;
        }
        // The nullptr becomes a JSON null. Indexing that temporary by "reservados" gives null
        // again, which equals no number, so an absent slot fails the comparison.
        return nullptr;
    }
};

TEST_F(EstadisticasTest, EachDoctorSeesOnlyOwnFiguresAndTheAdministratorAnyScope) {
    sembrar();
    struct Caso {
        HttpClient *cliente;
        std::string ruta;
        long long visitas, ausencias, nuevos;
        json asistencia;
        std::vector<std::string> medicos; // of the consultations
        json obras;
    };
    // Beto's two OSDE patients make one insurer of 2, and Ana's joins them for the clinic's 3. The
    // clinic's visits (1 + 2) and new patients (1 + 3) are sums as well. The last case must repeat
    // Beto's own numbers through the administrator's route.
    const std::vector<Caso> casos = {
        {ana_.get(),
         "/api/estadisticas" + kEnero,
         1,
         1,
         1,
         0.5,
         {kAna},
         json::parse(R"([{"nombre": "OSDE", "pacientes": 1}])")},
        {beto_.get(),
         "/api/estadisticas" + kEnero,
         2,
         0,
         3,
         1.0,
         {kBeto},
         json::parse(R"j([{"nombre": "osde", "pacientes": 2},
                         {"nombre": "=HYPERLINK(\"x\")", "pacientes": 1}])j")},
        {admin_.get(),
         "/admin/api/estadisticas" + kEnero,
         3,
         1,
         4,
         0.75,
         {kAna, kBeto},
         json::parse(R"j([{"nombre": "OSDE", "pacientes": 3},
                         {"nombre": "=HYPERLINK(\"x\")", "pacientes": 1}])j")},
        {admin_.get(),
         "/admin/api/estadisticas" + kEnero + "&medico=" + kBeto,
         2,
         0,
         3,
         1.0,
         {kBeto},
         json::parse(R"j([{"nombre": "osde", "pacientes": 2},
                         {"nombre": "=HYPERLINK(\"x\")", "pacientes": 1}])j")},
    };
    for (const auto &caso : casos) {
        SCOPED_TRACE(caso.ruta);
        const json d = get_json(*caso.cliente, caso.ruta);
        EXPECT_EQ(d["resumen"]["visitas"]["valor"], caso.visitas);
        EXPECT_EQ(d["resumen"]["ausencias"]["valor"], caso.ausencias);
        EXPECT_EQ(d["resumen"]["pacientes_nuevos"]["valor"], caso.nuevos);
        EXPECT_EQ(d["resumen"]["asistencia"]["valor"], caso.asistencia);
        // The seeded rows start on the first day of the period, so the period before holds
        // nothing. A count is then 0, while attendance, a ratio with nothing to divide by, is
        // null.
        EXPECT_EQ(d["resumen"]["visitas"]["anterior"], 0);
        EXPECT_TRUE(d["resumen"]["asistencia"]["anterior"].is_null());
        std::set<std::string> medicos;
        for (const auto &f : d["consultas_por_mes"])
            medicos.insert(f["medico"].get<std::string>());
        EXPECT_EQ(medicos, std::set<std::string>(caso.medicos.begin(), caso.medicos.end()));
        EXPECT_EQ(d["obras_sociales"], caso.obras);
        // Every week of the period, the empty ones too, by its Monday.
        ASSERT_EQ(d["turnos_por_semana"].size(), 4u);
        EXPECT_EQ(d["turnos_por_semana"][0]["semana"], "2026-01-05");
        EXPECT_EQ(d["turnos_por_semana"][3]["semana"], "2026-01-26");
        EXPECT_EQ(d["turnos_por_semana"][3]["atendido"], 0);
        // The comparison period has the same length and ends the day before: 23 days of December
        // plus 4 of January make 27.
        EXPECT_EQ(d["anterior"], json::parse(R"({"desde": "2025-12-09", "hasta": "2026-01-04"})"));
    }
    // The occupancy grid: one Monday in the period, so each doctor offers each Monday slot once.
    const json ana = get_json(*ana_, "/api/estadisticas" + kEnero);
    EXPECT_EQ(ana["ocupacion"].size(), 6u * 49u);
    // Available counts the slot once for each Monday of the period (5, 12, 19 and 26 January),
    // hence 4; reserved counts Ana's attended appointment of 5 January.
    EXPECT_EQ(celda(ana, 1, "09:00"), json::parse(R"({"dia_semana": 1, "hora": "09:00",
                                                     "reservados": 1, "disponibles": 4})"));
    const json clinica = get_json(*admin_, "/admin/api/estadisticas" + kEnero);
    EXPECT_EQ(celda(clinica, 1, "09:00")["reservados"], 2);
    EXPECT_EQ(celda(clinica, 1, "09:00")["disponibles"], 8) << "two doctors, four Mondays";
    // A cancelled appointment books no slot.
    EXPECT_EQ(celda(clinica, 4, "11:00")["reservados"], 0);
}

// Covers a doctor naming another doctor, a doctor on the administrator's routes, and an
// administrator on the doctor's route.
TEST_F(EstadisticasTest, ADoctorCannotNameAnotherDoctorNorOpenTheOtherRoutes) {
    sembrar();
    struct Caso {
        HttpClient *cliente;
        std::string ruta;
    };
    for (const Caso &caso : std::vector<Caso>{
             {ana_.get(), "/api/estadisticas" + kEnero + "&medico=" + kBeto},
             {ana_.get(), "/api/estadisticas.csv" + kEnero + "&grafico=resumen&medico=" + kBeto},
             {ana_.get(), "/admin/api/estadisticas" + kEnero + "&medico=" + kBeto},
             {ana_.get(), "/admin/estadisticas"},
             {admin_.get(), "/api/estadisticas" + kEnero},
         }) {
        SCOPED_TRACE(caso.ruta);
        const HttpResult r = caso.cliente->get(caso.ruta);
        // The refusals may differ in status between routes, so the loop asks for what they share:
        // not 200, and no "resumen" in the body.
        EXPECT_NE(r.status, 200);
        EXPECT_FALSE(contains(r.body, "resumen")) << r.body;
    }
    const HttpResult r = ana_->get("/api/estadisticas" + kEnero + "&medico=" + kBeto);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json()["message"], "Solo puede ver sus propias estadísticas.");
    // Naming oneself is no refusal.
    EXPECT_EQ(get_json(*ana_, "/api/estadisticas" + kEnero + "&medico=" + kAna)["medico"], kAna);
}

TEST_F(EstadisticasTest, EveryChartsCsvSaysWhatTheJsonSays) {
    sembrar();
    for (const auto &[cliente, base] : std::vector<std::pair<HttpClient *, std::string>>{
             {admin_.get(), "/admin/api/estadisticas"}, {beto_.get(), "/api/estadisticas"}}) {
        const json d = get_json(*cliente, base + kEnero);
        for (const std::string &grafico : estadisticas::graficos()) {
            SCOPED_TRACE(base + " " + grafico);
            const HttpResult r = cliente->get(base + ".csv" + kEnero + "&grafico=" + grafico);
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_TRUE(contains(r.header("content-type"), "text/csv"));
            EXPECT_TRUE(contains(r.header("content-disposition"),
                                 "estadisticas_" + grafico + "_2026-01-05_2026-01-31.csv"));
            const auto filas = util::parse_csv(r.body, ',');
            ASSERT_FALSE(filas.empty());
            const auto &cabecera = filas[0];
            // resumen is an object of four figures and not a list of rows, so each line is matched
            // by the name in its first cell: header plus four lines. A null figure is an empty
            // cell.
            if (grafico == "resumen") {
                ASSERT_EQ(filas.size(), 5u);
                for (std::size_t i = 1; i < filas.size(); ++i) {
                    const json &v = d["resumen"][filas[i][0]];
                    EXPECT_EQ(filas[i][1], v["valor"].is_null() ? "" : v["valor"].dump());
                    EXPECT_EQ(filas[i][2], v["anterior"].is_null() ? "" : v["anterior"].dump());
                }
                continue;
            }
            ASSERT_EQ(filas.size(), d[grafico].size() + 1);
            for (std::size_t i = 1; i < filas.size(); ++i) {
                const json &fila = d[grafico][i - 1];
                ASSERT_EQ(filas[i].size(), cabecera.size());
                for (std::size_t j = 0; j < cabecera.size(); ++j) {
                    // The header cells are the JSON keys themselves; at() throws when a column has
                    // no such key, so a renamed column cannot pass unnoticed.
                    const json &v = fila.at(cabecera[j]);
                    EXPECT_EQ(util::csv_cell_value(filas[i][j]),
                              v.is_string() ? v.get<std::string>() : v.dump());
                }
            }
        }
    }
    // A formula-like insurer name is written as text.
    const HttpResult obras =
        admin_->get("/admin/api/estadisticas.csv" + kEnero + "&grafico=obras_sociales");
    // The cell gets a leading apostrophe, is quoted because it holds quotes, and has each inner
    // quote doubled; the 1 is the patient count.
    EXPECT_TRUE(contains(obras.body, "\"'=HYPERLINK(\"\"x\"\")\",1")) << obras.body;
}

// Months and days are checked against the calendar, not just by shape: 2026-13-01 and 2026-02-30
// are both refused. The CSV route applies the same date check, and an unknown chart gets the list
// of valid names.
TEST_F(EstadisticasTest, BadPeriodsAndChartsGetAClearSpanishMessage) {
    const std::vector<std::pair<std::string, std::string>> casos = {
        {"/api/estadisticas?desde=2026-13-01&hasta=2026-12-31",
         "La fecha «desde» no es válida: use el formato AAAA-MM-DD."},
        {"/api/estadisticas?desde=2026-01-01&hasta=31/12/2026",
         "La fecha «hasta» no es válida: use el formato AAAA-MM-DD."},
        {"/api/estadisticas?desde=2026-02-01&hasta=2026-01-01",
         "La fecha «desde» no puede ser posterior a «hasta»."},
        {"/api/estadisticas?desde=2026-02-01",
         "Indique las dos fechas del período: «desde» y «hasta»."},
        {"/api/estadisticas?desde=2000-01-01&hasta=2026-01-01",
         "El período no puede superar los cinco años."},
        {"/api/estadisticas.csv?desde=2026-02-30&hasta=2026-03-01&grafico=resumen",
         "La fecha «desde» no es válida: use el formato AAAA-MM-DD."},
        {"/api/estadisticas.csv" + kEnero + "&grafico=../../etc",
         "Gráfico desconocido. Elija uno de: resumen, turnos_por_semana, consultas_por_mes, "
         "pacientes_nuevos_por_mes, ocupacion, obras_sociales."},
    };
    for (const auto &[ruta, mensaje] : casos) {
        SCOPED_TRACE(ruta);
        const HttpResult r = ana_->get(ruta);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json()["message"], mensaje);
        EXPECT_EQ(r.json()["success"], false);
    }
    // Without dates: the last 30 days.
    const json d = get_json(*ana_, "/api/estadisticas");
    // Today counts as one of the 30 days, so the start is 29 days back.
    EXPECT_EQ(d["hasta"], util::local_date());
    EXPECT_EQ(d["desde"], util::local_date(-29));
}

TEST_F(EstadisticasTest, PagesNameChartJsUnderOurOwnVersionedAddress) {
    const HttpResult medico = ana_->get("/estadisticas");
    ASSERT_EQ(medico.status, 200);
    EXPECT_TRUE(contains(medico.body, "/static/chartjs/chart.min.js?v=")) << medico.body;
    EXPECT_TRUE(contains(medico.body, "/static/js/estadisticas.js?v="));
    EXPECT_TRUE(contains(medico.body, "href=\"/estadisticas\"")) << "in the doctor's menu";
    EXPECT_FALSE(contains(medico.body, "id=\"estad-medico\"")) << "no doctor filter";
    const HttpResult admin = admin_->get("/admin/estadisticas");
    ASSERT_EQ(admin.status, 200);
    EXPECT_TRUE(contains(admin.body, "id=\"estad-medico\""));
    EXPECT_TRUE(contains(admin.body, "href=\"/admin/estadisticas\""));

    // Chart.js comes from the package's folder, kept a year under its version, and nothing
    // outside that folder is reachable through the alias.
    const auto inicio = medico.body.find("/static/chartjs/chart.min.js?v=");
    // Takes the address as the page wrote it, version included, up to the closing quote of the
    // attribute, so the request is the one a browser would make.
    const std::string url = medico.body.substr(inicio, medico.body.find('"', inicio) - inicio);
    const HttpResult chart = ana_->get(url);
    ASSERT_EQ(chart.status, 200);
    EXPECT_TRUE(contains(chart.header("content-type"), "javascript"));
    EXPECT_TRUE(contains(chart.header("cache-control"), "immutable"));
    EXPECT_TRUE(contains(chart.body, "Chart"));
    // Parent folders written plainly and percent-encoded, since "%2e" decodes to a dot, and a file
    // the folder does not have: the answer must be 404 for each.
    for (const char *fuera :
         {"/static/chartjs/../../../../etc/passwd", "/static/chartjs/%2e%2e/",
          "/static/chartjs/%2e%2e/%2e%2e/%2e%2e/etc/passwd", "/static/chartjs/no-existe.js"}) {
        EXPECT_EQ(ana_->get(fuera).status, 404) << fuera;
    }
}

// A clinic on PostgreSQL (the session's `db_url`): the same figures from the clinic's database.
POSTGRES_TEST_F(EstadisticasTest, OnAClinicsPostgresDatabaseTheFiguresAreTheSame) {
    OSTREVIA_REQUIRE_POSTGRES();
    testing::PgSchema schema;
    const json extra = {{"db_url", schema.dsn()}};
    auto ana = server().client_as(kAna, "medico", "default", extra);
    auto admin =
        server().client_as(testing::DosMedicosYAdminTest::kAdmin, "admin", "default", extra);
    {
        // sembrar() writes through db(), and as_database() points that at the schema while the
        // lambda runs.
        as_database(schema.dsn(), [&] { sembrar(); });
    }
    const json d = get_json(*ana, "/api/estadisticas" + kEnero);
    EXPECT_EQ(d["resumen"]["visitas"]["valor"], 1);
    EXPECT_EQ(d["resumen"]["asistencia"]["valor"], 0.5);
    EXPECT_EQ(celda(d, 1, "09:00")["reservados"], 1);
    const json c = get_json(*admin, "/admin/api/estadisticas" + kEnero);
    EXPECT_EQ(c["resumen"]["visitas"]["valor"], 3);
    EXPECT_EQ(c["obras_sociales"][0], json::parse(R"({"nombre": "OSDE", "pacientes": 3})"));
    // Nothing was read from the clinic's SQLite file, which has no appointment.
    EXPECT_EQ(get_json(*ana_, "/api/estadisticas" + kEnero)["resumen"]["visitas"]["valor"], 0);
}

} // namespace
} // namespace ostrevia
