// The appointment desk over HTTP: the page, booking, editing, state changes, deletion, scope and
// the doctor list's fallbacks.

#include <algorithm>

#include "turnero_fixture.hpp"

namespace ostrevia::testing {
namespace {

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The form as the desk posts it. The spaces around the document number and the reason, and the
// empty type, are on purpose: the booking test expects "30111222", "Control" and the type "verde"
// to be stored.
std::vector<std::pair<std::string, std::string>> booking(const std::string &fecha,
                                                         const std::string &hora,
                                                         const std::string &medico,
                                                         const std::string &nombre = "Ana Gómez") {
    return {{"fecha", fecha},
            {"hora", hora},
            {"medico", medico},
            {"paciente_nombre", nombre},
            {"paciente_dni", " 30111222 "},
            {"paciente_telefono", "555-1234"},
            {"paciente_email", ""},
            {"motivo", " Control "},
            {"tipo_consulta", ""},
            {"observaciones", ""}};
}

TEST_F(TurneroTest, GuardsTurnAwayVisitorsAndOtherRoles) {
    const HttpResult anon = client_->get("/turnero");
    EXPECT_EQ(anon.status, 302);
    EXPECT_EQ(anon.header("location"), "/iniciosesion");
    // A visitor is redirected to sign in, whereas someone signed in with a role that has no
    // business at the desk gets 403. The same client is used, now with a session.
    sign_in("x@x.test", "paciente");
    for (const char *path :
         {"/turnero", "/api/turnos/slots_disponibles?fecha=2030-01-01", "/tv", "/api/estado"}) {
        EXPECT_EQ(client_->get(path).status, 403) << path;
    }
    // No appointment was created, and an unknown id answers 500 to those who may use the desk, so
    // the 403 shows that the role is checked before the appointment is looked up.
    EXPECT_EQ(client_->post_form("/turnero/1/estado", {{"estado", "atendido"}}).status, 403);
}

TEST_F(TurneroTest, DeskPageListsTheRangeInScopeWithDoctorNames) {
    // One appointment on each side of the default period, today to 30 days ahead: today and day 5
    // fall within it, day 40 and yesterday outside. They are split between two doctors so that the
    // scope checks below have something to leave out.
    seed(hoy_, "09:00", "dra.paz", "pendiente", "Hoy Paz");
    seed(turnero_routes::fecha_local(5), "10:00", "dr.sol", "pendiente", "Cinco Sol");
    seed(turnero_routes::fecha_local(40), "10:00", "dra.paz", "pendiente", "Cuarenta Paz");
    seed(ayer_, "10:00", "dra.paz", "pendiente", "Ayer Paz");

    sign_in("sec@x.test", "secretaria");
    std::string page = client_->get("/turnero").body;
    EXPECT_TRUE(has(page, "Hoy Paz"));
    EXPECT_TRUE(has(page, "Cinco Sol"));
    EXPECT_FALSE(has(page, "Cuarenta Paz"));
    EXPECT_FALSE(has(page, "Ayer Paz"));
    EXPECT_TRUE(has(page, "<td class=\"medico\">Dra. Paz</td>")); // name from the doctor list
    EXPECT_TRUE(has(page, "<td class=\"medico\">dr.sol</td>"));   // no display name: the username
    EXPECT_TRUE(has(page, "<select id=\"nuevo-medico\" name=\"medico\"")); // she chooses the doctor
    EXPECT_TRUE(has(page, "data-fecha-hoy=\"" + hoy_ + "\""));

    // Present but empty bounds reach as far as the longest period allows (see
    // DeskListReadsSixtyTwoDaysAtMost); a given range is used as is.
    page = client_->get("/turnero?fecha_desde=&fecha_hasta=").body;
    for (const char *n : {"Hoy Paz", "Cinco Sol", "Ayer Paz"})
        EXPECT_TRUE(has(page, n)) << n;
    page = client_->get("/turnero?fecha_desde=" + ayer_ + "&fecha_hasta=" + ayer_).body;
    EXPECT_TRUE(has(page, "Ayer Paz"));
    EXPECT_FALSE(has(page, "Hoy Paz"));

    // A doctor, and a secretary bound to a doctor, see only that agenda and no doctor choice.
    for (const auto &[user, role, asignado] :
         std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>{
             {"dra.paz", "medico", std::nullopt},
             {"sec2@x.test", "secretaria", std::string("dra.paz")}}) {
        sign_in(user, role, asignado);
        page = client_->get("/turnero").body;
        EXPECT_TRUE(has(page, "Hoy Paz")) << user;
        EXPECT_FALSE(has(page, "Cinco Sol")) << user;
        EXPECT_FALSE(has(page, "name=\"medico\"")) << user;
        EXPECT_TRUE(has(page, "Agenda de <strong id=\"medico-display\">Dra. Paz</strong>")) << user;
    }
}

// A long desk list: the server draws the first 100 rows (with a note for browsers without
// JavaScript), and the page's script reads the whole list, with the page's bounds, from
// /api/turnero/lista: compact rows, each pending one with its telephone normalised for the
// reminder links the page builds, and what those links need.
TEST_F(TurneroTest, DeskPageDrawsTheFirstRowsAndItsScriptReadsTheWholeList) {
    // 120 appointments five minutes apart, from 08:00 to 17:55: i = 119 gives hour 8 + 9 and
    // minute 55. The hours rise with i, so the position in the list equals the number in the name.
    // Even ones are pending and odd ones attended.
    for (int i = 0; i < 120; ++i) {
        char hora[8];
        std::snprintf(hora, sizeof hora, "%02d:%02d", 8 + i / 12, (i % 12) * 5);
        seed(hoy_, hora, "dra.paz", i % 2 ? "atendido" : "pendiente", "Fila " + std::to_string(i));
    }
    // Created directly because it needs a telephone and an e-mail. At 23:00 it is the last of the
    // day, so it is row 120 of the 121 listed. Its name would close a script block if it were put
    // into one unescaped.
    as_clinic([&] {
        return db().crear_turno({{"paciente_nombre", "</script><script>alert(1)</script>"},
                                 {"fecha", hoy_},
                                 {"hora", "23:00"},
                                 {"medico", "dra.paz"},
                                 {"estado", "pendiente"},
                                 {"paciente_telefono", "11 5555-1234"},
                                 {"paciente_email", "a@b.test"},
                                 {"created_by", "semilla"}});
    });
    // Outside the default period: missing from the 121 rows and counted as the 122nd when the
    // first bound is sent empty.
    seed(ayer_, "10:00", "dra.paz", "pendiente", "Ayer Paz");
    sign_in("sec@x.test", "secretaria");
    const std::string page = client_->get("/turnero").body;
    // The angle brackets tie the match to a whole cell; "Fila 9" alone would also match Fila 90.
    // Fila 99 is the hundredth row and Fila 100 the first one left to the script.
    EXPECT_TRUE(has(page, ">Fila 0<"));
    EXPECT_TRUE(has(page, ">Fila 99<"));
    EXPECT_FALSE(has(page, "Fila 100"));
    EXPECT_TRUE(has(page, "La lista completa necesita JavaScript."));
    // The first rows carry what they show: no fields for the script (it draws the rows again
    // from the whole list, with their actions) and no reminder links (a page of their own).
    for (const char *heavy : {"data-paciente_dni", "data-version", "data-accion", "wa.me"})
        EXPECT_FALSE(has(page, heavy)) << heavy;
    EXPECT_TRUE(has(page, "<tr data-id=\""));
    EXPECT_TRUE(has(page, "<td class=\"medico\">Dra. Paz</td>"));
    EXPECT_TRUE(has(page, "/recordatorio\">Recordar</a>"));
    EXPECT_TRUE(has(page, "{\"url\":\"/api/turnero/lista\",\"medicos_dict\":{"));
    EXPECT_TRUE(has(page, "\"dra.paz\":\"Dra. Paz\""));
    // The page's own bounds go with it, an empty one included.
    EXPECT_TRUE(has(client_->get("/turnero?fecha_desde=").body,
                    "\"url\":\"/api/turnero/lista?fecha_desde=\""));

    const json datos = client_->get("/api/turnero/lista").json();
    ASSERT_EQ(datos["filas"].size(), 121u);
    // Rows come as plain arrays with the field names listed once in "campos". This pairs them up
    // for row n, so the checks below do not depend on the order of the columns.
    auto fila = [&](std::size_t n) {
        std::map<std::string, json> out;
        for (std::size_t i = 0; i < datos["campos"].size(); ++i)
            out[datos["campos"][i]] = datos["filas"][n][i];
        return out;
    };
    EXPECT_EQ(fila(120)["paciente_nombre"], "</script><script>alert(1)</script>");
    // "11 5555-1234" loses its space and hyphen and gets 549 in front, which gives 5491155551234.
    EXPECT_EQ(fila(120)["whatsapp_numero"], "5491155551234");
    EXPECT_EQ(fila(120)["whatsapp_error"], nullptr);
    EXPECT_EQ(fila(1)["estado"], "atendido");
    // An attended appointment needs no reminder, so number and error are both null. Row 0 is
    // pending but was seeded without a telephone, and carries an error for the page to show
    // instead of a link.
    EXPECT_EQ(fila(1)["whatsapp_numero"], nullptr);
    EXPECT_EQ(fila(1)["whatsapp_error"], nullptr);
    EXPECT_EQ(fila(0)["whatsapp_error"], "El paciente no tiene teléfono cargado.");
    EXPECT_EQ(datos["recordatorio"]["medicos"]["dra.paz"][0], "Dra. Paz");
    EXPECT_NE(datos["recordatorio"]["plantilla"].get<std::string>().find("{paciente}"),
              std::string::npos);
    EXPECT_EQ(client_->get("/api/turnero/lista?fecha_desde=").json()["filas"].size(),
              122u); // yesterday too

    // A doctor's list is his agenda only.
    sign_in("dr.sol", "medico");
    // No appointments of his own gives an empty array and not null, so the script can go through
    // it without a special case.
    EXPECT_EQ(client_->get("/api/turnero/lista").json()["filas"], json::array());
}

// No request reads every appointment: the desk list covers 62 days at most, the agenda views'
// longest period. An empty (or unreadable) bound reaches 62 days from the other end, both empty
// keep the default end (today plus 30 days); a longer period is cut after its 62nd day. The page
// shows the period it lists and says when it is shorter than asked.
TEST_F(TurneroTest, DeskListReadsSixtyTwoDaysAtMost) {
    const auto dia = [](int n) { return turnero_routes::fecha_local(n); };
    as_clinic([&] {
        db().get_connection([&](Database::Connection &c) {
            // One appointment for each day from 120 days ago to 120 days ahead, named after its
            // distance from today. The first and last names listed then tell exactly which period
            // was read, and their number how long it is.
            for (int n = -120; n <= 120; ++n) {
                c.execute("INSERT INTO turnos (paciente_nombre, fecha, hora, medico, estado, "
                          "created_by) VALUES (?, ?, '09:00', 'dra.paz', 'pendiente', 'semilla')",
                          {"Dia " + std::to_string(n), dia(n)});
            }
        });
    });
    sign_in("sec@x.test", "secretaria");
    // dias left out means that no row is expected, and acotado that the page must say the period
    // was shortened.
    struct Case {
        std::string query;
        std::optional<std::pair<int, int>> dias; // first and last listed, from today
        bool acotado;
    };
    // Both ends count, so 62 days span a difference of 61. From -10 to 51 is exactly 62 and passes
    // uncut; from -10 to 52 is 63 and loses its last day. An empty start with the default end 30
    // gives 30 - 61 = -31, an empty end from -100 gives -39, and an empty start before 100 gives
    // 39.
    const std::vector<Case> cases = {
        {"", std::pair{0, 30}, false},
        {"?fecha_desde=" + dia(-5) + "&fecha_hasta=" + dia(5), std::pair{-5, 5}, false},
        {"?fecha_desde=" + dia(-10) + "&fecha_hasta=" + dia(51), std::pair{-10, 51}, false},
        {"?fecha_desde=&fecha_hasta=", std::pair{-31, 30}, true},
        {"?fecha_desde=", std::pair{-31, 30}, true},
        {"?fecha_hasta=", std::pair{0, 61}, true},
        {"?fecha_desde=" + dia(-100) + "&fecha_hasta=", std::pair{-100, -39}, true},
        {"?fecha_desde=&fecha_hasta=" + dia(100), std::pair{39, 100}, true},
        {"?fecha_desde=" + dia(-10) + "&fecha_hasta=" + dia(52), std::pair{-10, 51}, true},
        {"?fecha_desde=0&fecha_hasta=9", std::pair{-31, 30}, true}, // no dates: as empty ones
        {"?fecha_desde=2000-01-01&fecha_hasta=2100-01-01", std::nullopt, true}, // 62 days of 2000
    };
    for (const auto &c : cases) {
        // The list and the page are asked with the same query, so a difference between the period
        // the script reads and the one the page announces would show up here.
        const json datos = client_->get("/api/turnero/lista" + c.query).json();
        const auto &campos = datos["campos"];
        // The position of the name within a row, looked up in "campos" because rows are arrays.
        const auto nombre =
            std::find(campos.begin(), campos.end(), "paciente_nombre") - campos.begin();
        const std::string page = client_->get("/turnero" + c.query).body;
        EXPECT_EQ(has(page, "id=\"aviso-periodo\">La lista muestra como máximo 62 días por vez: "
                            "del "),
                  c.acotado)
            << c.query;
        // The period asked starts in 2000 and is cut long before the seeded days, so the list is
        // empty while the notice still appears. There is no first or last row to compare.
        if (!c.dias) {
            EXPECT_EQ(datos["filas"], json::array()) << c.query;
            continue;
        }
        const auto [primero, ultimo] = *c.dias;
        const auto &filas = datos["filas"];
        // Inclusive at both ends: 0 to 30 makes 31 rows. Stops on a mismatch, as front and back of
        // an empty list would be undefined.
        ASSERT_EQ(filas.size(), static_cast<std::size_t>(ultimo - primero + 1)) << c.query;
        EXPECT_EQ(filas.front()[nombre], "Dia " + std::to_string(primero)) << c.query;
        EXPECT_EQ(filas.back()[nombre], "Dia " + std::to_string(ultimo)) << c.query;
        EXPECT_TRUE(has(page, ">Dia " + std::to_string(primero) + "<")) << c.query;
        EXPECT_FALSE(has(page, ">Dia " + std::to_string(primero - 1) + "<")) << c.query;
        // The date fields hold the period really listed and not what was asked, so sending the
        // form again repeats the same list.
        EXPECT_TRUE(has(page, "name=\"fecha_desde\" value=\"" + dia(primero) + "\"")) << c.query;
        EXPECT_TRUE(has(page, "name=\"fecha_hasta\" value=\"" + dia(ultimo) + "\"")) << c.query;
    }
}

TEST_F(TurneroTest, BookingRulesAndMessages) {
    // Four states in four slots. The cancelled one leaves its slot free, and the cases book 11:00
    // again; the pending, attended and confirmed ones keep theirs taken.
    seed(manana_, "10:00", "dra.paz", "pendiente", "Ocupa");
    seed(manana_, "11:00", "dra.paz", "cancelado", "Cancelado");
    seed(manana_, "12:00", "dra.paz", "atendido", "Atendido");
    seed(manana_, "12:15", "dra.paz", "confirmado", "Llamado");
    struct Case {
        const char *role;
        std::optional<std::string> asignado;
        std::string fecha, hora, medico;
        std::string flash;                   // expected message
        std::optional<std::string> guardado; // doctor and hour stored, when booked
        std::string hora_guardada;
    };
    // The cases share one database and run in order, so a booking made by one occupies its slot
    // for those after it. "930" is read as 09:30 whereas "9:5" is refused. A doctor who posts
    // dr.sol still books for herself, and a secretary bound to dr.sol books for him whatever she
    // posts. 11:00 is taken twice, by different doctors.
    const std::vector<Case> cases = {
        {"admin", {}, manana_, "09:00", "", "Elegí a qué médico corresponde el turno.", {}, ""},
        {"admin",
         {},
         manana_,
         "09:00",
         "dr.otro",
         "El médico seleccionado no pertenece a esta clínica.",
         {},
         ""},
        {"secretaria",
         {},
         manana_,
         "9:5",
         "dra.paz",
         "La hora debe tener el formato HH:MM",
         {},
         ""},
        {"admin",
         {},
         ayer_,
         "09:00",
         "dra.paz",
         "No se puede agendar un turno en una fecha anterior a hoy",
         {},
         ""},
        {"admin", {}, manana_, "10:00", "dra.paz", "Ya existe un turno en ese horario", {}, ""},
        {"admin", {}, manana_, "12:00", "dra.paz", "Ya existe un turno en ese horario", {}, ""},
        {"admin", {}, manana_, "12:15", "dra.paz", "Ya existe un turno en ese horario", {}, ""},
        {"admin", {}, "", "09:00", "dra.paz", "Error: Campo requerido faltante: fecha", {}, ""},
        {"admin",
         {},
         manana_,
         "930",
         " dra.paz ",
         "✓ Turno creado exitosamente para Ana Gómez",
         "dra.paz",
         "09:30"},
        {"secretaria",
         {},
         manana_,
         "11:00",
         "dr.sol",
         "✓ Turno creado exitosamente para Ana Gómez",
         "dr.sol",
         "11:00"},
        {"admin",
         {},
         manana_,
         "11:00",
         "dra.paz",
         "✓ Turno creado exitosamente para Ana Gómez",
         "dra.paz",
         "11:00"},
        {"medico",
         {},
         hoy_,
         "08:00",
         "dr.sol",
         "✓ Turno creado exitosamente para Ana Gómez",
         "dra.paz",
         "08:00"},
        {"secretaria", "dr.sol", hoy_, "08:00", "dra.paz",
         "✓ Turno creado exitosamente para Ana Gómez", "dr.sol", "08:00"},
    };
    for (const auto &c : cases) {
        sign_in(std::string(c.role) == "medico" ? "dra.paz" : "alguien@x.test", c.role, c.asignado);
        // Bookings without a date are counted on tomorrow, since the empty date cannot be looked
        // up. The difference after the post shows whether something was stored, whatever the
        // message says.
        const auto before = turnos_del_dia(c.fecha.empty() ? manana_ : c.fecha).size();
        const std::string shown = post_flash("/turnero/nuevo", booking(c.fecha, c.hora, c.medico));
        SCOPED_TRACE(std::string(c.role) + " " + c.fecha + " " + c.hora + " " + c.medico);
        EXPECT_TRUE(has(shown, c.flash)) << shown;
        // The colour follows from the case: success when something is stored, danger for a message
        // starting with "Error" (a missing field), and warning for a rule that refuses the
        // booking.
        EXPECT_TRUE(has(shown, c.guardado ? "flash-success"
                                          : (c.flash.rfind("Error", 0) == 0 ? "flash-danger"
                                                                            : "flash-warning")));
        const json dia = turnos_del_dia(c.fecha.empty() ? manana_ : c.fecha);
        ASSERT_EQ(dia.size(), before + (c.guardado ? 1 : 0));
        if (!c.guardado)
            continue;
        // The day also holds the seeded appointments and the bookings of earlier cases; the
        // highest id is the one just created.
        const json &nuevo =
            *std::max_element(dia.begin(), dia.end(), [](const json &a, const json &b) {
                return a["id"].get<long long>() < b["id"].get<long long>();
            });
        EXPECT_EQ(nuevo["medico"], *c.guardado);
        EXPECT_EQ(nuevo["hora"], c.hora_guardada);
        EXPECT_EQ(nuevo["estado"], "pendiente");
        EXPECT_EQ(nuevo["tipo_consulta"], "verde");
        EXPECT_EQ(nuevo["paciente_dni"], "30111222");
        EXPECT_EQ(nuevo["motivo"], "Control");
        EXPECT_EQ(nuevo["created_by"],
                  std::string(c.role) == "medico" ? "dra.paz" : "alguien@x.test");
    }
}

TEST_F(TurneroTest, EditingKeepsScopeAndRules) {
    const long long propio = seed(manana_, "10:00", "dra.paz", "pendiente", "Propio");
    seed(manana_, "11:00", "dra.paz", "pendiente", "Vecino");
    const long long ajeno = seed(manana_, "10:00", "dr.sol", "pendiente", "Ajeno");
    const long long pasado = seed(ayer_, "10:00", "dra.paz", "pendiente", "Pasado");
    // Posts dr.sol as the doctor in each edit, so the same form shows that a doctor cannot hand an
    // appointment over and that an administrator can.
    auto form = [&](const std::string &fecha, const std::string &hora, const std::string &estado) {
        auto f = booking(fecha, hora, "dr.sol", "Propio Editado");
        f.emplace_back("estado", estado);
        return f;
    };
    const std::string ruta = "/turnero/" + std::to_string(propio) + "/editar";

    sign_in("dra.paz", "medico");
    // Another doctor's appointment gets the same message as an id that does not exist, so the
    // answer does not give away that it is there.
    EXPECT_TRUE(
        has(post_flash("/turnero/" + std::to_string(ajeno) + "/editar", form(manana_, "12:00", "")),
            "Turno no encontrado"));
    EXPECT_EQ(turno(ajeno)["hora"], "10:00");
    EXPECT_TRUE(has(post_flash("/turnero/999999/editar", form(manana_, "12:00", "")),
                    "Turno no encontrado"));
    EXPECT_TRUE(
        has(post_flash(ruta, form(manana_, "11:00", "")), "Ya existe un turno en ese horario"));
    // The form repeats the day and hour the appointment already has, and is refused all the same:
    // the rule looks at the day posted, not at whether it changed.
    EXPECT_TRUE(
        has(post_flash("/turnero/" + std::to_string(pasado) + "/editar", form(ayer_, "10:00", "")),
            "No se puede mover un turno a una fecha anterior a hoy"));
    // The appointment must not count as taking its own slot, or saving it without moving it would
    // be refused. The empty state posted here leaves the stored one as it was, pending.
    EXPECT_TRUE(has(post_flash(ruta, form(manana_, "10:00", "")),
                    "Turno actualizado exitosamente")); // own slot
    json t = turno(propio);
    EXPECT_EQ(t["paciente_nombre"], "Propio Editado");
    EXPECT_EQ(t["medico"], "dra.paz"); // the form's doctor is ignored for a doctor
    EXPECT_EQ(t["estado"], "pendiente");

    sign_in("admin@x.test", "admin");
    // A state outside the four is refused as the state route refuses it; nothing changes.
    EXPECT_TRUE(has(post_flash(ruta, form(hoy_, "9:45", "en espera")), "Estado inválido"));
    EXPECT_EQ(turno(propio)["medico"], "dra.paz");
    // The same form with a valid state goes through whole: doctor dr.sol, today, and "9:45"
    // completed to 09:45.
    EXPECT_TRUE(
        has(post_flash(ruta, form(hoy_, "9:45", "confirmado")), "Turno actualizado exitosamente"));
    t = turno(propio);
    EXPECT_EQ(t["medico"], "dr.sol");
    EXPECT_EQ(t["fecha"], hoy_);
    EXPECT_EQ(t["hora"], "09:45");
    EXPECT_EQ(t["estado"], "confirmado"); // stored as posted
}

TEST_F(TurneroTest, StateAndDeleteAnswerJsonWithinScope) {
    const long long propio = seed(ayer_, "10:00", "dra.paz", "pendiente");
    const long long ajeno = seed(hoy_, "10:00", "dr.sol", "pendiente");
    auto estado = [&](long long id, const std::string &valor) {
        return client_->post_form("/turnero/" + std::to_string(id) + "/estado",
                                  {{"estado", valor}});
    };
    struct Case {
        const char *role;
        std::optional<std::string> asignado;
        long long id;
        std::string valor;
        int status;
        std::string message;
    };
    // Run in order on the same two appointments, so the final states checked afterwards are the
    // sum of the cases. A state that is not valid answers 400. An appointment out of scope and one
    // that does not exist both answer 500 with the same message. Setting the state it already has
    // counts as a success.
    const std::vector<Case> cases = {
        {"secretaria", {}, propio, "llamado", 400, "Estado inválido"},
        {"secretaria", {}, propio, "", 400, "Estado inválido"},
        {"medico", {}, ajeno, "confirmado", 500, "Error al cambiar estado"},
        {"secretaria", "dra.paz", ajeno, "confirmado", 500, "Error al cambiar estado"},
        {"admin", {}, 999999, "confirmado", 500, "Error al cambiar estado"},
        {"medico",
         {},
         propio,
         "confirmado",
         200,
         "Estado cambiado a confirmado"}, // a past day's state can change
        {"secretaria", "dra.paz", propio, "confirmado", 200,
         "Estado cambiado a confirmado"}, // same state again
        {"secretaria", {}, ajeno, "cancelado", 200, "Estado cambiado a cancelado"},
    };
    for (const auto &c : cases) {
        sign_in(std::string(c.role) == "medico" ? "dra.paz" : "s@x.test", c.role, c.asignado);
        const HttpResult r = estado(c.id, c.valor);
        EXPECT_EQ(r.status, c.status) << c.role << " " << c.id << " " << c.valor;
        // "success" is derived from the status, so a 500 whose body claimed success would fail.
        EXPECT_EQ(r.json(), json({{"success", c.status == 200}, {"message", c.message}}));
    }
    EXPECT_EQ(turno(propio)["estado"], "confirmado");
    EXPECT_EQ(turno(ajeno)["estado"], "cancelado");

    auto eliminar = [&](long long id) {
        return client_->post_form("/turnero/" + std::to_string(id) + "/eliminar", {});
    };
    sign_in("dra.paz", "medico");
    HttpResult r = eliminar(ajeno);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json(), json({{"success", false}, {"message", "Error al eliminar"}}));
    // The refused deletion is checked in the database as well, because the reply alone would not
    // show whether the row was removed.
    EXPECT_FALSE(turno(ajeno).is_null());
    r = eliminar(propio);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), json({{"success", true}, {"message", "Turno eliminado"}}));
    EXPECT_TRUE(turno(propio).is_null());
    sign_in("a@x.test", "admin");
    // Even an administrator gets the failure the second time: deleting what is already gone is not
    // reported as a success.
    EXPECT_EQ(eliminar(propio).status, 500); // already gone
}

// The doctor list: central server first (written to the staff cache), then the cache, then the
// local accounts.
TEST_F(TurneroTest, DoctorListFallsBackFromCentralServerToCacheToLocal) {
    const std::string path = "/api/clinicas/" + clinica_ + "/usuarios";
    // Cuts the doctor select out of the page, because names also appear elsewhere on it. If the
    // select is missing, substr throws for the npos start and the test fails. It reads client_
    // when called, so it follows each new sign-in.
    const auto options = [&]() {
        const std::string page = client_->get("/turnero").body;
        const auto start = page.find("<select id=\"nuevo-medico\"");
        return page.substr(start, page.find("</select>", start) - start);
    };
    const std::string local =
        "<option value=\"dr.sol\">dr.sol</option><option value=\"dra.paz\">Dra. Paz</option>";

    sign_in("sec@x.test", "secretaria"); // no central token: the local list
    EXPECT_TRUE(has(options(), local));

    central().answer(
        "GET", path,
        {200,
         R"({"success": true, "usuarios": [)"
         R"({"email": "ana@c.test", "role": "medico", "display_name": "Dra. Ana", "consultorio": "C1"},)"
         R"({"email": "beto@c.test", "role": "medico", "notas": "Dr. Beto", "activo": true},)"
         R"({"email": "caro@c.test", "role": "medico", "activo": 1},)"
         R"({"email": "dani@c.test", "role": "medico", "activo": false},)"
         R"({"email": "eli@c.test", "role": "medico", "activo": ""},)"
         R"({"email": "fede@c.test", "role": "medico", "activo": null},)"
         R"({"email": "gabi@c.test", "role": "secretaria"}]})",
         "application/json",
         {}});
    // The token in the session is what makes the desk ask the central server; the earlier sign-in
    // had none and got the local list.
    sign_in("sec@x.test", "secretaria", std::nullopt, "tok-1");
    std::string shown = options();
    EXPECT_TRUE(has(shown, "<option value=\"ana@c.test\">Dra. Ana</option><option "
                           "value=\"beto@c.test\">Dr. Beto</option>"
                           "<option value=\"caro@c.test\">caro@c.test</option>"))
        << shown;
    for (const char *gone : {"dani@", "eli@", "fede@", "gabi@", "dra.paz"})
        EXPECT_FALSE(has(shown, gone)) << gone;
    // Drawing the page has also written the doctors to the staff cache. The fallbacks below depend
    // on this, so they have to come after a successful answer.
    const auto staff = tenant_registry::obtener_staff(clinica_, "ana@c.test");
    ASSERT_TRUE(staff.has_value());
    EXPECT_EQ((*staff)["display_name"], "Dra. Ana");
    EXPECT_EQ((*staff)["consultorio"], "C1");
    EXPECT_EQ((*staff)["role"], "medico");
    const auto requests = central().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().header("authorization"), "Bearer tok-1");

    // The server fails, or names no active doctor: the staff cache.
    for (
        const PeerAnswer &answer :
        {PeerAnswer{500, "<h1>caído</h1>", "text/html", {}},
         PeerAnswer{200, R"({"success": true, "usuarios": []})", "application/json", {}},
         PeerAnswer{
             200,
             R"({"success": true, "usuarios": [{"email": "d@c.test", "role": "medico", "activo": 0}]})",
             "application/json",
             {}}}) {
        central().answer("GET", path, answer);
        shown = options();
        EXPECT_TRUE(has(shown, "<option value=\"ana@c.test\">Dra. Ana</option><option "
                               "value=\"beto@c.test\">Dr. Beto</option>"))
            << shown;
        EXPECT_FALSE(has(shown, "dra.paz"));
    }
    // A clinic with an empty cache: the local accounts. The booking checks the same list.
    SetUp();
    sign_in("sec@x.test", "secretaria", std::nullopt, "tok-1");
    EXPECT_TRUE(has(options(), local));
    EXPECT_TRUE(has(post_flash("/turnero/nuevo", booking(manana_, "09:00", "ana@c.test")),
                    "El médico seleccionado no pertenece a esta clínica."));
}

} // namespace
} // namespace ostrevia::testing
