// The desk's agenda views and reminders over HTTP: the agenda feed with the desk's scope, moving
// an appointment, recording a reminder, the reminder links on the desk page and the template page.

#include "core/settings.hpp"
#include "desk/recordatorios.hpp"
#include "turnero_fixture.hpp"

namespace ostrevia::testing {
namespace {

// Runs the desk's agenda through HTTP requests and checks both the answers and what is left
// stored. Most tests follow the same path: rows are written straight to the database, a user signs
// in, a request goes out through the shared client_, and the JSON or page is compared, often with
// the row read back afterwards. The signed-in session decides what a request may see or change, so
// each sign_in holds for the requests after it until the next one. The last test repeats the move
// and the reminder on a PostgreSQL schema.
bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Adds to the base fixture what these tests share: a way to write appointments with contact data,
// and short forms of the agenda and move requests. Both requests go through client_, so their
// answers depend on who signed in last.
class AgendaTest : public TurneroTest {
  protected:
    // An appointment with contact data, as the desk books it.
    long long seed_contacto(const std::string &fecha, const std::string &hora,
                            const std::string &medico, const std::string &nombre,
                            const std::string &telefono, const std::string &email = "",
                            const std::string &estado = "pendiente") {
        // Writes the row directly, past the checks of the HTTP routes, so a test can set up states
        // and hours that a desk form might not accept, such as 09:10. The result is the new row's
        // id, which the move and reminder paths need.
        return as_clinic([&] {
            return db().crear_turno({{"paciente_nombre", nombre},
                                     {"fecha", fecha},
                                     {"hora", hora},
                                     {"medico", medico},
                                     {"estado", estado},
                                     {"motivo", "Control"},
                                     {"tipo_consulta", "amarillo"},
                                     {"paciente_telefono", telefono},
                                     {"paciente_email", email},
                                     {"created_by", "semilla"}});
        });
    }
    // The status is checked with EXPECT, so a mismatch is reported with the query and body and the
    // answer is still parsed. Refusals must therefore carry JSON too; AgendaRefusesBadPeriods
    // reads its 400 answers through here.
    json agenda(const std::string &query, int status = 200) {
        const HttpResult r = client_->get("/api/turnos/agenda" + query);
        EXPECT_EQ(r.status, status) << query << " " << r.body;
        return r.json();
    }
    // Keeps the order of the answer, so comparing the result with a list checks the sorting as
    // well as which appointments are present.
    static std::vector<std::string> nombres(const json &answer) {
        std::vector<std::string> out;
        for (const auto &t : answer["turnos"])
            out.push_back(t["paciente_nombre"]);
        return out;
    }
    // Returns the raw result instead of checking a status, because callers expect refusals (400,
    // 404, 409) as often as success.
    HttpResult mover(long long id, const std::string &fecha, const std::string &hora) {
        return client_->post_form("/api/turnos/" + std::to_string(id) + "/mover",
                                  {{"fecha", fecha}, {"hora", hora}});
    }
    // A day counted from today, so the tests stay valid on whatever date they run: en(2) is the
    // day after tomorrow.
    std::string en(int dias) const { return turnero_routes::fecha_local(dias); }
};

// Checks the two kinds of refusal: a visitor without a session is redirected to the sign-in page,
// while a signed-in user with the wrong role gets 403.
TEST_F(AgendaTest, GuardsTurnAwayVisitorsAndOtherRoles) {
    const HttpResult anon = client_->get("/api/turnos/agenda");
    EXPECT_EQ(anon.status, 302);
    EXPECT_EQ(anon.header("location"), "/iniciosesion");
    // No appointment is seeded, so id 1 need not exist. The 403 answers show that the role is
    // refused before the appointment is looked up; a desk role would get 404 for an unknown id.
    sign_in("x@x.test", "paciente");
    EXPECT_EQ(client_->get("/api/turnos/agenda").status, 403);
    EXPECT_EQ(
        client_->post_form("/api/turnos/1/mover", {{"fecha", manana_}, {"hora", "10:00"}}).status,
        403);
    EXPECT_EQ(client_->post_form("/api/turnos/1/recordatorio", {}).status, 403);
    EXPECT_EQ(client_->get("/turnero/1/recordatorio").status, 403);
    // The desk roles may use the agenda but not the template page, neither to read it nor to save
    // it.
    for (const char *role : {"secretaria", "medico"}) {
        sign_in("dra.paz", role);
        EXPECT_EQ(client_->get("/admin/recordatorios").status, 403) << role;
        EXPECT_EQ(client_->post_form("/admin/recordatorios", {{"plantilla", "x"}}).status, 403)
            << role;
    }
}

// The same seeded rows are read by a clinic-wide secretary, a doctor and a secretary bound to a
// doctor; what differs is the scope the session gives them.
TEST_F(AgendaTest, AgendaFollowsTheDesksScope) {
    seed_contacto(manana_, "09:10", "dra.paz", "Paz Mañana", "11 5555-1234");
    seed_contacto(manana_, "10:00", "dr.sol", "Sol Mañana", "");
    seed_contacto(hoy_, "08:00", "dra.paz", "Paz Hoy", "");
    // These rows sit on the edges of the default period: six days ahead is its last day, while
    // seven days ahead and yesterday fall just outside and must be missing from the answer without
    // dates.
    seed_contacto(en(6), "08:00", "dra.paz", "Paz Seis", "");
    seed_contacto(en(7), "08:00", "dra.paz", "Paz Siete", "");
    seed_contacto(ayer_, "08:00", "dra.paz", "Paz Ayer", "");
    const std::string manana = "?desde=" + manana_ + "&hasta=" + manana_;

    // A secretary of the whole clinic sees every doctor and may narrow to one.
    sign_in("sec@x.test", "secretaria");
    json a = agenda(manana);
    EXPECT_EQ(a["success"], true);
    EXPECT_EQ(nombres(a), (std::vector<std::string>{"Paz Mañana", "Sol Mañana"}));
    // Null means that the desk is not tied to one doctor; for the bound users below it holds that
    // doctor's username.
    EXPECT_EQ(a["medico_actual"], nullptr);
    std::vector<std::string> columnas;
    for (const auto &m : a["medicos"])
        columnas.push_back(m["username"]);
    // The doctors have an order of their own, dr.sol first, although dra.paz has the earlier
    // appointment.
    EXPECT_EQ(columnas, (std::vector<std::string>{"dr.sol", "dra.paz"}));
    // A reference into a, not a copy. The loop further down assigns a anew, so paz must not be
    // used from there on.
    const json &paz = a["turnos"][0];
    EXPECT_EQ(paz["hora"], "09:10"); // the exact hour, off the slot grid
    EXPECT_EQ(paz["medico_display"], "Dra. Paz");
    EXPECT_EQ(paz["tipo_consulta"], "amarillo");
    EXPECT_EQ(paz["estado"], "pendiente");
    EXPECT_EQ(paz["recordatorio_enviado"], nullptr);
    EXPECT_EQ(nombres(agenda(manana + "&medico=dr.sol")), (std::vector<std::string>{"Sol Mañana"}));

    // Without dates: today and the next six days.
    EXPECT_EQ(nombres(agenda("")),
              (std::vector<std::string>{"Paz Hoy", "Paz Mañana", "Sol Mañana", "Paz Seis"}));

    // A doctor and a bound secretary see only their agenda, whatever doctor they ask for.
    for (const auto &[user, role, asignado] :
         std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>{
             {"dr.sol", "medico", std::nullopt},
             {"sec2@x.test", "secretaria", std::string("dr.sol")}}) {
        // Replaces the session on the same client. The third argument binds a secretary to a
        // doctor; a doctor needs none, since the username itself sets the scope.
        sign_in(user, role, asignado);
        // The request names dra.paz, who has an appointment that day. The filter is not refused:
        // the answer is simply the user's own agenda.
        a = agenda(manana + "&medico=dra.paz");
        EXPECT_EQ(nombres(a), (std::vector<std::string>{"Sol Mañana"})) << user;
        EXPECT_EQ(a["medico_actual"], "dr.sol");
        // ASSERT stops here on a wrong size, because the next line indexes the first element.
        ASSERT_EQ(a["medicos"].size(), 1u);
        EXPECT_EQ(a["medicos"][0]["username"], "dr.sol");
    }
}

// Each bad period must give 400 with the message that names the field at fault, and the longest
// accepted period is checked from both sides.
TEST_F(AgendaTest, AgendaRefusesBadPeriods) {
    sign_in("sec@x.test", "secretaria");
    // 2030-02-30 has the right shape but is no calendar day, and 2030-3-2 lacks the leading zeros;
    // both count as format errors. For the length, January gives 31 days and February 2030 gives
    // 28, so ending on 4 March makes 63 days, one too many, and ending on 3 March makes exactly
    // 62.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"?desde=2030-02-30", "La fecha «desde» debe tener el formato AAAA-MM-DD"},
        {"?desde=mañana", "La fecha «desde» debe tener el formato AAAA-MM-DD"},
        {"?desde=2030-03-01&hasta=2030-3-2", "La fecha «hasta» debe tener el formato AAAA-MM-DD"},
        {"?desde=2030-03-02&hasta=2030-03-01", "La fecha «hasta» es anterior a «desde»"},
        {"?desde=2030-01-01&hasta=2030-03-04", "El período pedido supera los 62 días"},
    };
    for (const auto &[query, message] : cases) {
        const json a = agenda(query, 400);
        EXPECT_EQ(a["success"], false) << query;
        EXPECT_EQ(a["message"], message) << query;
    }
    // 62 days, first and last included, is the longest period.
    EXPECT_EQ(agenda("?desde=2030-01-01&hasta=2030-03-03")["success"], true);
}

// Shows that names and rooms reach both the agenda and the reminder text from the cached staff
// entry, by counting the requests the central server receives.
TEST_F(AgendaTest, DoctorNamesAndRoomsComeFromTheStaffCacheWithoutAskingTheCentralServer) {
    // The cached name differs from the "Dra. Paz" seen in the scope test, so the answer reveals
    // which source it came from.
    tenant_registry::guardar_staff(clinica_, "dra.paz", "Doctora Paz", "C7", "medico");
    seed_contacto(manana_, "09:00", "dra.paz", "Ana", "011 15 5555-1234");
    // The session carries a central token, so the unchanged request count below is not just the
    // result of a session without one.
    sign_in("sec@x.test", "secretaria", std::nullopt, std::string("token-central"));
    // Calls for doctor lists; the session's own periodic state check does not count.
    const auto listas = [&] {
        // The comparison adds 0 or 1 for each recorded request, leaving out the path of the state
        // check.
        std::size_t n = 0;
        for (const auto &q : central().requests())
            n += q.path != "/api/auth/estado";
        return n;
    };
    // Taken after signing in, so that requests made up to this point cancel out and just those
    // caused by the agenda call would show.
    const auto antes = listas();
    const json a = agenda("?desde=" + manana_ + "&hasta=" + manana_);
    EXPECT_EQ(listas(), antes);
    ASSERT_EQ(a["medicos"].size(), 1u); // the clinic's cache, not the local accounts
    EXPECT_EQ(a["medicos"][0]["display_name"], "Doctora Paz");
    const json &r = a["turnos"][0]["recordatorio"];
    // Built with the same function and the default template, so the comparison tests the values
    // that the agenda fills in. The check for "con Doctora Paz (consultorio C7)" below pins part
    // of the wording itself, in case both sides went wrong together.
    const std::string esperado = recordatorios::aplicar_plantilla(
        recordatorios::plantilla_por_defecto(),
        {"Ana", manana_, "09:00", "Doctora Paz", "C7", "Clínica de Prueba"});
    EXPECT_EQ(r["mensaje"], esperado);
    EXPECT_TRUE(has(esperado, "con Doctora Paz (consultorio C7)"));
    // The number is put in international form: 011 15 5555-1234 loses the leading 0 and the 15,
    // giving 11 5555 1234, and gets 549 in front, giving 5491155551234. The message is
    // percent-encoded because it travels in the query string.
    EXPECT_EQ(r["whatsapp"], "https://wa.me/5491155551234?text=" + web::percent_encode(esperado));
}

// Three rows cover the outcomes: usable contact data, a number that cannot be used, and an
// appointment that is no longer pending. The agenda, the desk page and the reminder page must
// agree on each.
TEST_F(AgendaTest, RemindersOnlyForPendingAppointmentsWithTheReasonWhenUnusable) {
    seed_contacto(manana_, "09:00", "dra.paz", "Pendiente", "0351 15 555-1234", "p@x.com");
    // Without an area code the number cannot be turned into an international one, so it must give
    // a reason instead of a link.
    seed_contacto(manana_, "09:15", "dra.paz", "Mal número", "15 5555-1234", "");
    seed_contacto(manana_, "09:30", "dra.paz", "Atendido", "0351 15 555-1234", "", "atendido");
    sign_in("sec@x.test", "secretaria");
    // The answer is sorted by hour, so indexes 0, 1 and 2 are the usable, the unusable and the
    // attended appointment throughout this test.
    const json turnos = agenda("?desde=" + manana_ + "&hasta=" + manana_)["turnos"];
    ASSERT_EQ(turnos.size(), 3u);
    EXPECT_TRUE(has(turnos[0]["recordatorio"]["whatsapp"],
                    "https://wa.me/5493515551234?text=Hola%20Pendiente"));
    EXPECT_TRUE(has(turnos[0]["recordatorio"]["correo"], "mailto:p@x.com?subject="));
    EXPECT_EQ(turnos[1]["recordatorio"]["whatsapp"], nullptr);
    EXPECT_EQ(turnos[1]["recordatorio"]["whatsapp_error"],
              "El teléfono «15 5555-1234» no es un número válido.");
    // The whole reminder is null here, although the phone number is the same valid one as in the
    // first row: the state decides before the contact data matters.
    EXPECT_EQ(turnos[2]["recordatorio"], nullptr);

    // The desk list's first rows link each pending appointment to its reminder page (what a
    // browser without JavaScript opens), which offers the same links, and the reason as the
    // disabled button's tooltip; the rows themselves carry no link of a reminder.
    const std::string page = client_->get("/turnero").body;
    EXPECT_FALSE(has(page, "wa.me"));
    EXPECT_FALSE(has(page, "mailto:"));
    // The row with the unusable number gets its link as well, since the reminder page is where the
    // reason is shown.
    for (std::size_t i = 0; i < 2; ++i) {
        // dump() writes the numeric id as plain digits, which is the form the path needs.
        EXPECT_TRUE(has(page, "href=\"/turnero/" + turnos[i]["id"].dump() + "/recordatorio\""))
            << i;
    }
    EXPECT_FALSE(has(page, "href=\"/turnero/" + turnos[2]["id"].dump() + "/recordatorio\""));
    auto recordatorio = [&](std::size_t i) {
        const HttpResult r = client_->get("/turnero/" + turnos[i]["id"].dump() + "/recordatorio");
        EXPECT_EQ(r.status, 200) << i;
        return r.body;
    };
    const std::string pendiente = recordatorio(0);
    EXPECT_TRUE(has(pendiente, "href=\"https://wa.me/5493515551234?text=Hola%20Pendiente"));
    EXPECT_TRUE(has(pendiente, "href=\"mailto:p@x.com?subject="));
    EXPECT_TRUE(has(recordatorio(1),
                    "title=\"El teléfono «15 5555-1234» no es un número válido.\">Recordar "
                    "por WhatsApp</button>"));
    // The page of an attended appointment still answers 200 and explains why there is no reminder,
    // rather than redirecting.
    const std::string atendido = recordatorio(2);
    EXPECT_FALSE(has(atendido, "Recordar por WhatsApp"));
    EXPECT_TRUE(has(atendido, "Solo los turnos pendientes tienen recordatorio."));
}

// An appointment of another doctor must look the same as one that does not exist, so that its
// existence is not revealed.
TEST_F(AgendaTest, ReminderPageOnlyWithinTheDesksScope) {
    const long long paz =
        seed_contacto(manana_, "09:00", "dra.paz", "Paciente Paz", "0351 15 555-1234");
    sign_in("dr.sol", "medico");
    // The first id is real but belongs to dra.paz, the second matches no row; both must give the
    // same redirect and the same message.
    for (const std::string &id : {std::to_string(paz), std::string("999999")}) {
        const HttpResult r = client_->get("/turnero/" + id + "/recordatorio");
        EXPECT_EQ(r.status, 302) << id;
        EXPECT_EQ(r.header("location"), "/turnero") << id;
        // The client does not follow the redirect by itself, so the message is read from the desk
        // page requested next. That page must not show the other doctor's patient either.
        const std::string desk = client_->get("/turnero").body;
        EXPECT_TRUE(has(desk, "Turno no encontrado")) << id;
        EXPECT_FALSE(has(desk, "Paciente Paz")) << id;
    }
    // The same appointment opens for its own doctor, so the refusals above come from the scope and
    // not from the row.
    sign_in("dra.paz", "medico");
    EXPECT_TRUE(has(client_->get("/turnero/" + std::to_string(paz) + "/recordatorio").body,
                    "https://wa.me/5493515551234?text="));
}

// Runs one move per case against the same small agenda, then checks the answer, the moved row and
// the rows around it.
TEST_F(AgendaTest, MovingFollowsTheDesksRules) {
    // One move and its expected outcome: who signs in, where the appointment is sent, and what is
    // answered and stored.
    struct Case {
        std::string nombre;
        std::string usuario, role;
        std::optional<std::string> asignado;
        std::string fecha, hora;
        int status;
        // Left empty for a successful move, whose text depends on the date and is built in the
        // loop instead.
        std::string message;
        std::string hora_guardada; // stored afterwards; empty: unchanged
    };
    // The appointment starts at 10:00 tomorrow with dra.paz. Her slots at 10:15 (pending) and
    // 10:30 (attended) are taken and give 409, while 12:00 is free because its appointment is
    // cancelled, and 12:30 because it belongs to dr.sol. Moving to 10:00 succeeds, so an
    // appointment does not conflict with itself. Loose typing is accepted where it is clear, 930
    // becoming 09:30, but 9:5 is refused.
    const std::vector<Case> cases = {
        {"libre", "sec@x.test", "secretaria", {}, manana_, "11:00", 200, "", "11:00"},
        {"hora escrita", "sec@x.test", "secretaria", {}, manana_, "930", 200, "", "09:30"},
        {"su propio horario", "dra.paz", "medico", {}, manana_, "10:00", 200, "", "10:00"},
        {"libre por cancelación",
         "sec@x.test",
         "secretaria",
         {},
         manana_,
         "12:00",
         200,
         "",
         "12:00"},
        {"ocupado por otro médico",
         "sec@x.test",
         "secretaria",
         {},
         manana_,
         "12:30",
         200,
         "",
         "12:30"},
        {"ocupado",
         "sec@x.test",
         "secretaria",
         {},
         manana_,
         "10:15",
         409,
         "Ya existe un turno en ese horario",
         ""},
        {"ocupado por atendido",
         "sec@x.test",
         "secretaria",
         {},
         manana_,
         "10:30",
         409,
         "Ya existe un turno en ese horario",
         ""},
        {"pasado",
         "sec@x.test",
         "secretaria",
         {},
         ayer_,
         "11:00",
         400,
         "No se puede mover un turno a una fecha anterior a hoy",
         ""},
        {"hora mal",
         "sec@x.test",
         "secretaria",
         {},
         manana_,
         "9:5",
         400,
         "La hora debe tener el formato HH:MM",
         ""},
        {"sin hora",
         "sec@x.test",
         "secretaria",
         {},
         manana_,
         "",
         400,
         "La hora debe tener el formato HH:MM",
         ""},
        {"fecha mal",
         "sec@x.test",
         "secretaria",
         {},
         "2030-02-30",
         "11:00",
         400,
         "La fecha debe tener el formato AAAA-MM-DD",
         ""},
        {"sin fecha",
         "sec@x.test",
         "secretaria",
         {},
         "",
         "11:00",
         400,
         "La fecha debe tener el formato AAAA-MM-DD",
         ""},
        {"otro médico", "dr.sol", "medico", {}, manana_, "11:00", 404, "Turno no encontrado", ""},
        {"secretaria de otro", "sec2@x.test", "secretaria", std::string("dr.sol"), manana_, "11:00",
         404, "Turno no encontrado", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nombre);
        // Seeded anew for each case, because a successful move changes the row and a later case
        // must start from 10:00 again.
        const long long id = seed_contacto(manana_, "10:00", "dra.paz", "Mover " + c.nombre,
                                           "11 5555-1234", "a@b.co");
        const long long vecino = seed(manana_, "10:15", "dra.paz", "pendiente", "Vecino");
        const long long atendido = seed(manana_, "10:30", "dra.paz", "atendido", "Atendido");
        const long long cancelado = seed(manana_, "12:00", "dra.paz", "cancelado", "Cancelado");
        const long long ajeno = seed(manana_, "12:30", "dr.sol", "pendiente", "Ajeno");
        sign_in(c.usuario, c.role, c.asignado);
        // Refusals are JSON as well, so the answer can be parsed whatever the status.
        const HttpResult r = mover(id, c.fecha, c.hora);
        EXPECT_EQ(r.status, c.status) << r.body;
        const json answer = r.json();
        EXPECT_EQ(answer["success"], c.status == 200);
        if (!c.message.empty()) {
            EXPECT_EQ(answer["message"], c.message);
        }
        const json t = turno(id);
        if (c.status == 200) {
            // The stored form is turned round for reading: 2030-03-07 gives "07" from position 8,
            // "03" from 5 and "2030" from 0, so 07/03/2030. The hour is the normalised one, not
            // what was typed.
            EXPECT_EQ(answer["message"], "Turno movido al " + c.fecha.substr(8, 2) + "/" +
                                             c.fecha.substr(5, 2) + "/" + c.fecha.substr(0, 4) +
                                             " a las " + c.hora_guardada);
            EXPECT_EQ(t["hora"], c.hora_guardada);
        } else {
            EXPECT_EQ(t["hora"], "10:00");
        }
        // Nothing else of it changes, and nothing else moves.
        EXPECT_EQ(t["fecha"], manana_);
        EXPECT_EQ(t["medico"], "dra.paz");
        EXPECT_EQ(t["estado"], "pendiente");
        EXPECT_EQ(t["motivo"], "Control");
        EXPECT_EQ(t["tipo_consulta"], "amarillo");
        EXPECT_EQ(t["paciente_telefono"], "11 5555-1234");
        EXPECT_EQ(t["paciente_email"], "a@b.co");
        EXPECT_EQ(t["created_by"], "semilla");
        // The neighbours include the cancelled one whose slot is reused: it stays at 12:00 beside
        // the appointment moved there.
        for (const auto &[otro, hora] : std::vector<std::pair<long long, std::string>>{
                 {vecino, "10:15"}, {atendido, "10:30"}, {cancelado, "12:00"}, {ajeno, "12:30"}}) {
            EXPECT_EQ(turno(otro)["hora"], hora);
        }
        // Without this, the rows of one case would still occupy dra.paz's slots and turn later
        // moves into conflicts.
        as_clinic([&] {
            for (const long long borrar : {id, vecino, atendido, cancelado, ajeno})
                db().eliminar_turno(borrar);
            return 0;
        });
    }
    sign_in("sec@x.test", "secretaria");
    // The unknown id gives the same status and message as an appointment of another doctor in the
    // cases above.
    const HttpResult missing = mover(999999, manana_, "11:00");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json()["message"], "Turno no encontrado");
}

// The slot check must look at the target day, not at the day the appointment comes from.
TEST_F(AgendaTest, MovingToAnotherDayKeepsTheDoctorsSlotRule) {
    // Confirmed rather than pending, to show that a move does not reset the state.
    const long long id = seed(manana_, "10:00", "dra.paz", "confirmado", "Llamado");
    seed(en(2), "10:00", "dra.paz", "pendiente", "Ocupa");
    sign_in("sec@x.test", "secretaria");
    // 10:00 is taken two days ahead, so the move is refused and the date stays; three days ahead
    // the same hour is free.
    EXPECT_EQ(mover(id, en(2), "10:00").status, 409);
    EXPECT_EQ(turno(id)["fecha"], manana_);
    const HttpResult ok = mover(id, en(3), "10:00");
    EXPECT_EQ(ok.status, 200) << ok.body;
    const json t = turno(id);
    EXPECT_EQ(t["fecha"], en(3));
    EXPECT_EQ(t["estado"], "confirmado"); // the state stays as it was
}

// Covers who may record a reminder and where the recorded moment then appears: the answer, the
// row, the agenda and the desk page.
TEST_F(AgendaTest, OpeningAReminderIsRecordedInScope) {
    // Both appointments share day and hour and differ in doctor, so just the scope separates the
    // refused request from the accepted one.
    const long long propio = seed(manana_, "09:00", "dra.paz", "pendiente", "Propio");
    const long long ajeno = seed(manana_, "09:00", "dr.sol", "pendiente", "Ajeno");
    sign_in("sec@x.test", "secretaria", std::string("dra.paz"));

    const HttpResult fuera =
        client_->post_form("/api/turnos/" + std::to_string(ajeno) + "/recordatorio", {});
    EXPECT_EQ(fuera.status, 404);
    EXPECT_EQ(fuera.json()["message"], "Turno no encontrado");
    // The refusal must come before the write, so the other doctor's row still has no moment
    // recorded.
    EXPECT_EQ(turno(ajeno)["recordatorio_enviado"], nullptr);
    EXPECT_EQ(client_->post_form("/api/turnos/999999/recordatorio", {}).status, 404);

    const HttpResult r =
        client_->post_form("/api/turnos/" + std::to_string(propio) + "/recordatorio", {});
    EXPECT_EQ(r.status, 200);
    const json answer = r.json();
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["message"], "Recordatorio registrado");
    const std::string momento = answer["recordatorio_enviado"];
    // Ten characters of date, a separator and eight of time make 19. ASSERT is needed because the
    // cuts below, the last starting at position 11, would throw on a shorter text.
    ASSERT_EQ(momento.size(), 19u);
    EXPECT_EQ(momento.substr(0, 10), hoy_);
    const json t = turno(propio);
    EXPECT_EQ(t["recordatorio_enviado"], momento);
    // Recording a reminder does not count as a confirmation, so the state remains pending.
    EXPECT_EQ(t["estado"], "pendiente");
    EXPECT_EQ(
        agenda("?desde=" + manana_ + "&hasta=" + manana_)["turnos"][0]["recordatorio_enviado"],
        momento);
    // The desk list shows it.
    const std::string page = client_->get("/turnero").body;
    // The page shows the moment day first and without seconds: substr(11, 5) takes HH:MM out of
    // HH:MM:SS.
    EXPECT_TRUE(has(page, "recordado " + momento.substr(8, 2) + "/" + momento.substr(5, 2) + "/" +
                              momento.substr(0, 4) + " " + momento.substr(11, 5)));
}

// A staff name goes into a JSON block inside the page, where a literal closing script tag would
// end the block early, whatever the JSON quoting says.
TEST_F(AgendaTest, PageDataForTheScriptsIsEscaped) {
    tenant_registry::guardar_staff(clinica_, "dra.paz", "</script><b>x</b>", "C1", "medico");
    sign_in("dra.paz", "medico");
    const std::string page = client_->get("/turnero").body;
    const auto start = page.find("<script type=\"application/json\" id=\"agenda-datos\">");
    // ASSERT, since substr would throw if the block were not found.
    ASSERT_NE(start, std::string::npos);
    // Cuts the block at the first closing tag after its start. If the name were written raw, the
    // cut would fall inside it and the escaped form looked for next would be missing.
    const std::string data = page.substr(start, page.find("</script>", start) - start);
    EXPECT_TRUE(has(data, "\\u003c/script\\u003e\\u003cb\\u003ex\\u003c/b\\u003e"));
    EXPECT_TRUE(has(data, "\"medico_actual\":\"dra.paz\""));
    // Looks at the whole page, so the name must be escaped in the visible HTML as well as in the
    // data block.
    EXPECT_FALSE(has(page, "<b>x</b>"));
}

// Follows the template from editing to use: what is stored after good and bad input, what the
// desk's reminders then say, and how the default comes back.
TEST_F(AgendaTest, AdministratorEditsTheTemplateWithAPreview) {
    // Sets the starting text explicitly, so the checks do not depend on what the setting held
    // before.
    settings::set(recordatorios::kClavePlantilla, recordatorios::plantilla_por_defecto());
    sign_in("admin@x.test", "admin");
    std::string page = client_->get("/admin/recordatorios").body;
    // The page shows the template twice: with its placeholders for editing, and filled with a
    // sample patient as the preview.
    EXPECT_TRUE(has(page, "Hola {paciente}, le recordamos su turno del {fecha}"));
    EXPECT_TRUE(has(
        page, "Hola María López, le recordamos su turno del 07/03/2030 a las 09:30 con Dra. Paz"));

    // Saving answers with a redirect whether it worked or not, so the outcome can be read just
    // from the message on the page that follows. The session must be the administrator's.
    const auto post = [&](const std::vector<std::pair<std::string, std::string>> &form) {
        const HttpResult r = client_->post_form("/admin/recordatorios", form);
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.header("location"), "/admin/recordatorios");
        return shown_flashes(client_->follow(r).body);
    };
    // The spaces around the text are trimmed before storing, and {otro}, which is no known
    // placeholder, is kept as written rather than refused.
    EXPECT_TRUE(has(post({{"plantilla", "  Turno de {paciente} el {fecha} {otro}  "}}),
                    "Plantilla de recordatorio guardada."));
    EXPECT_EQ(settings::get(recordatorios::kClavePlantilla),
              json("Turno de {paciente} el {fecha} {otro}"));
    EXPECT_TRUE(has(post({{"plantilla", "   "}}), "La plantilla no puede estar vacía."));
    // 1001 characters is one more than the limit. The blank text before it is refused because
    // trimming leaves nothing.
    EXPECT_TRUE(has(post({{"plantilla", std::string(1001, 'x')}}),
                    "La plantilla es demasiado larga (máximo 1000 caracteres)."));
    // Neither refused text may replace the template saved earlier.
    EXPECT_EQ(settings::get(recordatorios::kClavePlantilla),
              json("Turno de {paciente} el {fecha} {otro}"));

    // The desk's reminders use the stored template.
    seed_contacto(manana_, "09:00", "dra.paz", "Ana", "11 5555-1234");
    sign_in("sec@x.test", "secretaria");
    // The unknown {otro} also survives filling in, so it reaches the patient's message unchanged.
    EXPECT_EQ(
        agenda("?desde=" + manana_ + "&hasta=" + manana_)["turnos"][0]["recordatorio"]["mensaje"],
        "Turno de Ana el " + manana_.substr(8, 2) + "/" + manana_.substr(5, 2) + "/" +
            manana_.substr(0, 4) + " {otro}");

    sign_in("admin@x.test", "admin");
    // The preview fills in the posted text, not the stored template, and answers with JSON instead
    // of a redirect; an empty text gives 400.
    const HttpResult vista =
        client_->post_form("/admin/recordatorios/vista_previa", {{"plantilla", "{paciente} {x}"}});
    EXPECT_EQ(vista.json()["vista_previa"], "María López {x}");
    EXPECT_EQ(client_->post_form("/admin/recordatorios/vista_previa", {{"plantilla", ""}}).status,
              400);

    // Restoring is the same form address with accion in place of a text, so the missing plantilla
    // must not be taken for an empty one.
    EXPECT_TRUE(
        has(post({{"accion", "restablecer"}}), "Se restableció la plantilla predeterminada."));
    EXPECT_EQ(settings::get(recordatorios::kClavePlantilla),
              json(recordatorios::plantilla_por_defecto()));
}

// Repeats the main steps on PostgreSQL, where hours come back with seconds and must still compare
// and display as HH:MM.
POSTGRES_TEST_F(AgendaTest, PostgresMoveAndReminderOnTheClinicsDatabase) {
    OSTREVIA_REQUIRE_POSTGRES();
    PgSchema schema;
    // The session carries the schema's address, so the requests below work on that database and
    // not on the one the other tests seed.
    sign_in_as("s@x.test", "secretaria", clinica_, {{"db_url", schema.dsn()}});
    long long id = 0;
    // The rows are inserted through a connection to the same schema, and the id is read back by
    // name, because the seeding helpers above write to the fixture's clinic.
    as_database(schema.dsn(), [&] { return db(); }).get_connection([&](Database::Connection &c) {
        for (const auto &[hora, nombre] : std::vector<std::pair<std::string, std::string>>{
                 {"10:00", "Mover PG"}, {"10:15", "Ocupa PG"}}) {
            c.execute("INSERT INTO turnos (paciente_nombre, fecha, hora, medico, estado, "
                      "created_by) VALUES (?, ?, ?, ?, ?, ?)",
                      {nombre, manana_, hora, "dra.paz", "pendiente", "semilla"});
        }
        id = c.execute("SELECT id FROM turnos WHERE paciente_nombre = ?", {"Mover PG"})
                 .fetchone()
                 .value()[0]
                 .as_int();
    });
    // 10:15 must be recognised as taken although the database gives that hour as 10:15:00.
    EXPECT_EQ(mover(id, manana_, "10:15").status, 409);
    EXPECT_EQ(mover(id, manana_, "11:45").status, 200);
    EXPECT_EQ(client_->post_form("/api/turnos/" + std::to_string(id) + "/recordatorio", {}).status,
              200);
    const json a = agenda("?desde=" + manana_ + "&hasta=" + manana_);
    ASSERT_EQ(a["turnos"].size(), 2u);
    // The moved appointment was the earlier one; at 11:45 it now sorts after the one at 10:15.
    EXPECT_EQ(a["turnos"][0]["paciente_nombre"], "Ocupa PG");
    EXPECT_EQ(a["turnos"][1]["hora"], "11:45"); // HH:MM although the database gives HH:MM:SS
    EXPECT_EQ(a["turnos"][1]["recordatorio_enviado"].get<std::string>().size(), 19u);
}

} // namespace
} // namespace ostrevia::testing
