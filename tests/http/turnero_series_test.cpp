// The desk's series of appointments, missed visits, and changes refused when the appointment
// changed since the desk read it, over HTTP.

#include <chrono>

#include "turnero_fixture.hpp"

namespace ostrevia::testing {
namespace {

// Exercises series booking and the guards on changing an appointment, by sending requests as a
// signed-in user and then reading the stored rows back to see what was written. Dates are counted
// from a Monday that is always ahead, so the weekday arithmetic holds whatever day the suite runs.
// A series request without confirmation is a preview, and with it the visits are booked together.
// Later changes carry the version the desk last read, and the tests raise it behind the desk's
// back to provoke a refusal.
bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Reads the parts by fixed position, so it needs a zero-padded YYYY-MM-DD string. The result is a
// day count, which lets days be added across month and year ends.
std::chrono::sys_days dia_de(const std::string &iso) {
    return std::chrono::sys_days(std::chrono::year_month_day(
        std::chrono::year(std::stoi(iso.substr(0, 4))),
        std::chrono::month(static_cast<unsigned>(std::stoi(iso.substr(5, 2)))),
        std::chrono::day(static_cast<unsigned>(std::stoi(iso.substr(8, 2))))));
}

// The inverse of dia_de. The zero padding matters because these strings are compared with the
// dates in the answers character by character.
std::string iso(std::chrono::sys_days d) {
    const std::chrono::year_month_day ymd(d);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

// "DD/MM/YYYY" as the messages write a day.
std::string corta(const std::string &fecha) {
    // Reorders by position: 2031-04-09 becomes 09/04/2031.
    return fecha.substr(8, 2) + "/" + fecha.substr(5, 2) + "/" + fecha.substr(0, 4);
}

// Adds series helpers to the desk fixture: dates relative to a fixed weekday, a request with
// sensible defaults, a compact view of a preview and a count of what the clinic has stored.
class Series : public TurneroTest {
  protected:
    // The Monday of the week after next, and days counted from it.
    std::string lunes(int dias = 0) const {
        // Starting eight days ahead and walking forward gives a Monday 8 to 14 days away. From a
        // Sunday the first try already is one; from a Monday it starts on a Tuesday and takes six
        // steps, landing 14 days ahead.
        auto d = dia_de(hoy_) + std::chrono::days(8);
        while (std::chrono::weekday(d) != std::chrono::Monday)
            d += std::chrono::days(1);
        return iso(d + std::chrono::days(dias));
    }
    HttpResult serie(json body) {
        static const json kReserva = {{"hora", "10:00"},
                                      {"medico", "dra.paz"},
                                      {"paciente_nombre", "Ana Gómez"},
                                      {"paciente_dni", "301"}};
        // Defaults are filled in only where the body has no such key, so a case can override the
        // hour or the doctor. The body is taken by value and the caller's copy stays as it was.
        for (const auto &[k, v] : kReserva.items()) {
            if (!body.contains(k))
                body[k] = v;
        }
        return client_->post_body("/api/turnos/serie", body.dump(), "application/json");
    }
    // Turns a preview into one string per visit, with " x" appended when the slot isn't free, so a
    // whole series can be compared as a list.
    static std::vector<std::string> fechas(const json &answer) {
        std::vector<std::string> out;
        for (const auto &f : answer["fechas"])
            out.push_back(f["fecha"].get<std::string>() + (f["libre"].get<bool>() ? "" : " x"));
        return out;
    }
    long long cuantos() {
        // Counts the clinic's appointments whatever their state, cancelled ones included.
        return as_clinic([&] { return static_cast<long long>(db().get_turnos().size()); });
    }
};

TEST_F(Series, PreviewMarksTakenAndClosedSlotsAndRefusesWhatItCannotRepeat) {
    // Three rows on weeks of the series, of which just the attended one should block: the second
    // belongs to another doctor and the third is cancelled.
    seed(lunes(14), "10:00", "dra.paz", "atendido", "Otro");
    seed(lunes(7), "10:00", "dr.sol", "pendiente", "De otro médico");
    seed(lunes(21), "10:00", "dra.paz", "cancelado", "Cancelado");
    sign_in("sec@x.test", "secretaria");

    struct Case {
        json body;
        std::vector<std::string> fechas;
    };
    // The weekly case finds its third date taken. Offset 5 is a Saturday, which counts as a
    // working day, and offset 6 the Sunday that is skipped, so three visits fall on 5, 7 and 8.
    // Every two weeks up to offset 28 gives 0, 14 and 28, the end date included.
    const std::vector<Case> cases = {
        {{{"fecha", lunes()}, {"cada_semanas", 1}, {"repeticiones", 4}},
         {lunes(), lunes(7), lunes(14) + " x", lunes(21)}},
        // Every weekday from a Saturday: the Sunday is not a day of the grid.
        {{{"fecha", lunes(5)}, {"dias_habiles", true}, {"repeticiones", 3}},
         {lunes(5), lunes(7), lunes(8)}},
        {{{"fecha", lunes()}, {"cada_semanas", 2}, {"hasta", lunes(28)}},
         {lunes(), lunes(14) + " x", lunes(28)}},
        // Off the grid (an hour between slots; a Sunday): closed.
        {{{"fecha", lunes()}, {"hora", "10:05"}, {"cada_semanas", 1}, {"repeticiones", 2}},
         {lunes() + " x", lunes(7) + " x"}},
        {{{"fecha", lunes(6)}, {"cada_semanas", 1}, {"repeticiones", 1}}, {lunes(6) + " x"}},
    };
    for (const auto &k : cases) {
        const HttpResult r = serie(k.body);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(fechas(r.json()), k.fechas) << k.body.dump();
    }
    const json taken = serie({{"fecha", lunes()}, {"cada_semanas", 1}, {"repeticiones", 4}}).json();
    // A slot that can't be had also says why, here because another appointment holds it.
    EXPECT_EQ(
        taken["fechas"][2],
        json({{"fecha", lunes(14)}, {"hora", "10:00"}, {"libre", false}, {"motivo", "ocupado"}}));

    struct Refusal {
        json body;
        std::string message;
    };
    // The interval and the count are each tried just past their limits, 5 weeks and 53 visits. The
    // end-date case runs over ten weeks of six working days plus the closing Monday, 61 visits,
    // which is more than the 52 allowed.
    const std::vector<Refusal> refusals = {
        {{{"fecha", lunes()}, {"cada_semanas", 5}, {"repeticiones", 2}},
         "Indique cada cuántas semanas se repite el turno (1 a 4) o todos los días hábiles"},
        {{{"fecha", lunes()}, {"repeticiones", 2}},
         "Indique cada cuántas semanas se repite el turno (1 a 4) o todos los días hábiles"},
        {{{"fecha", lunes()}, {"cada_semanas", 1}, {"repeticiones", 53}},
         "La cantidad de turnos de una serie va de 1 a 52"},
        {{{"fecha", lunes()}, {"cada_semanas", 1}},
         "Indique la cantidad de turnos o la fecha final de la serie"},
        {{{"fecha", lunes()}, {"dias_habiles", true}, {"hasta", lunes(70)}},
         "Una serie tiene como máximo 52 turnos"},
        {{{"fecha", ayer_}, {"cada_semanas", 1}, {"repeticiones", 2}},
         "No se puede agendar un turno en una fecha anterior a hoy"},
        {{{"fecha", lunes()}, {"hora", "25:00"}, {"cada_semanas", 1}, {"repeticiones", 2}},
         "La hora debe tener el formato HH:MM"},
        {{{"fecha", lunes()}, {"medico", "nadie"}, {"cada_semanas", 1}, {"repeticiones", 2}},
         "El médico seleccionado no pertenece a esta clínica."},
    };
    for (const auto &k : refusals) {
        const HttpResult r = serie(k.body);
        EXPECT_EQ(r.status, 400) << k.body.dump();
        EXPECT_EQ(r.json()["message"], k.message) << k.body.dump();
    }
    // These are the three seeded rows; neither the previews nor the refusals added any.
    EXPECT_EQ(cuantos(), 3); // a preview stores nothing
}

TEST_F(Series, ConfirmingBooksEveryVisitOrNoneAndNamesTheTakenSlot) {
    seed(lunes(14), "10:00", "dra.paz", "pendiente", "Otro");
    sign_in("sec@x.test", "secretaria");
    // The same weekly series as a preview would take, with the flag that makes it a booking. The
    // cases below start from copies of it.
    const json pedido = {
        {"fecha", lunes()}, {"cada_semanas", 1}, {"repeticiones", 4}, {"confirmar", true}};

    // One taken slot out of four refuses the whole request, so the three free visits aren't booked
    // either and the seeded row stays alone.
    HttpResult r = serie(pedido);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json()["message"],
              "El horario el " + corta(lunes(14)) + " a las 10:00 ya está ocupado");
    EXPECT_EQ(cuantos(), 1);

    // The taken visit moved an hour later, another one dropped.
    json movido = pedido;
    // A moved visit is identified by the date the series would give it, then given its new date
    // and hour: here the third visit goes to the day after, at 11:00.
    movido["mover"] = {{{"fecha", lunes(14)}, {"nueva_fecha", lunes(15)}, {"nueva_hora", "11:00"}}};
    // A dropped visit is named by its date; with it gone the series has three visits left out of
    // four.
    movido["omitir"] = {lunes(21)};
    r = serie(movido);
    ASSERT_EQ(r.status, 200) << r.body;
    const json booked = r.json();
    ASSERT_EQ(booked["turnos"].size(), 3u);
    const std::string serie_id = booked["serie_id"];
    EXPECT_FALSE(serie_id.empty());
    std::vector<std::string> dias;
    for (const auto &t : booked["turnos"]) {
        // Checks the stored row and not the answer: each visit carries the series id, the user who
        // booked it and the patient's document.
        const json stored = turno(t["id"].get<long long>());
        EXPECT_EQ(stored["serie_id"], serie_id);
        EXPECT_EQ(stored["created_by"], "sec@x.test");
        EXPECT_EQ(stored["paciente_dni"], "301");
        // The hour is cut to HH:MM, so the comparison holds whether or not the store returns
        // seconds.
        dias.push_back(stored["fecha"].get<std::string>() + " " +
                       stored["hora"].get<std::string>().substr(0, 5));
    }
    EXPECT_EQ(dias, (std::vector<std::string>{lunes() + " 10:00", lunes(7) + " 10:00",
                                              lunes(15) + " 11:00"}));

    // Booked again: its own slots are taken now, and nothing more is written.
    r = serie(movido);
    EXPECT_EQ(r.status, 409);
    // The other patient's row plus the three visits booked the first time.
    EXPECT_EQ(cuantos(), 4);
    // Everything dropped: nothing to book.
    json nada = pedido;
    // A series of one visit whose single date is also dropped.
    nada["repeticiones"] = 1;
    nada["omitir"] = {lunes()};
    EXPECT_EQ(serie(nada).status, 400);
}

TEST_F(Series, CancellingAndMovingAVisitTakesTheLaterOnesAlong) {
    sign_in("sec@x.test", "secretaria");
    const json booked =
        serie({{"fecha", lunes()}, {"cada_semanas", 1}, {"repeticiones", 4}, {"confirmar", true}})
            .json();
    ASSERT_EQ(booked["turnos"].size(), 4u);
    std::vector<long long> ids;
    for (const auto &t : booked["turnos"])
        ids.push_back(t["id"]);

    // The second visit and the later ones move a day later and half an hour later.
    HttpResult r = client_->post_form("/api/turnos/" + std::to_string(ids[1]) + "/mover_serie",
                                      {{"fecha", lunes(8)}, {"hora", "10:30"}, {"version", "1"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["movidos"], 3);
    // The first visit keeps its place; offsets 7, 14 and 21 become 8, 15 and 22, all at 10:30.
    const std::vector<std::string> esperado = {lunes() + " 10:00", lunes(8) + " 10:30",
                                               lunes(15) + " 10:30", lunes(22) + " 10:30"};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const json t = turno(ids[i]);
        EXPECT_EQ(t["fecha"].get<std::string>() + " " + t["hora"].get<std::string>().substr(0, 5),
                  esperado[i]);
    }
    // A move whose later slot is taken moves nothing and names it.
    seed(lunes(23), "10:30", "dra.paz", "pendiente", "Otro");
    // Another day later would put the visits on offsets 9, 16 and 23, and the last of these has
    // just been taken. The first two slots are free, yet nothing may move.
    r = client_->post_form("/api/turnos/" + std::to_string(ids[1]) + "/mover_serie",
                           {{"fecha", lunes(9)}, {"hora", "10:30"}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json()["message"],
              "El horario el " + corta(lunes(23)) + " a las 10:30 ya está ocupado");
    EXPECT_EQ(turno(ids[1])["fecha"], lunes(8));

    // Cancelling from the third visit reaches it and the fourth; the two before it stay pending.
    r = client_->post_form("/api/turnos/" + std::to_string(ids[2]) + "/cancelar_serie", {});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["cancelados"], 2);
    const std::vector<std::string> estados = {"pendiente", "pendiente", "cancelado", "cancelado"};
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(turno(ids[i])["estado"], estados[i]) << i;
    // Outside the user's scope the visit does not exist.
    sign_in("dr.sol", "medico");
    // A doctor who doesn't own the visit gets 404, the answer for an id that doesn't exist, and
    // the row is left alone.
    EXPECT_EQ(
        client_->post_form("/api/turnos/" + std::to_string(ids[0]) + "/cancelar_serie", {}).status,
        404);
    EXPECT_EQ(turno(ids[0])["estado"], "pendiente");
}

// Every route that changes an appointment, sent with the version the desk read before another
// person's change: refused (409, or the page with its message for the edit form) and nothing
// stored; the same request without a version (an older page) goes through.
TEST_F(Series, ChangesCarryingAStaleVersionAreRefusedOnEveryRoute) {
    sign_in("sec@x.test", "secretaria");
    // One route with the fields it needs. The pagina flag tells the edit form, which answers with
    // a page, from the routes that answer with JSON.
    struct Route {
        std::string path; // {id} is replaced
        Form form;
        bool pagina;
        std::string dia; // the appointment's day
    };
    const std::string dia = lunes();
    // Marking a visit as missed needs a day that has passed, so that route alone uses yesterday.
    // The moves go to 11:00, 11:30 and 12:00, which keeps a slot filled in one pass from blocking
    // a later one.
    const std::vector<Route> routes = {
        {"/turnero/{id}/estado", {{"estado", "atendido"}}, false, dia},
        {"/turnero/{id}/eliminar", {}, false, dia},
        {"/api/turnos/{id}/mover", {{"fecha", dia}, {"hora", "11:00"}}, false, dia},
        {"/api/turnos/{id}/ausente", {}, false, ayer_},
        {"/api/turnos/{id}/cancelar_serie", {}, false, dia},
        {"/api/turnos/{id}/mover_serie", {{"fecha", dia}, {"hora", "11:30"}}, false, dia},
        {"/turnero/{id}/editar",
         {{"fecha", dia},
          {"hora", "12:00"},
          {"medico", "dra.paz"},
          {"paciente_nombre", "Nombre tipeado"},
          {"estado", "pendiente"}},
         true,
         dia},
    };
    for (const auto &route : routes) {
        // A fresh appointment for each route, because the second request of every pass does change
        // it.
        const long long id = seed(route.dia, "10:00", "dra.paz");
        // Another desk's change after this one read the appointment at version 1.
        as_clinic([&] { return db().cambiar_estado_turno(id, "pendiente", 1); });
        const json antes = turno(id);
        std::string path = route.path;
        path.replace(path.find("{id}"), 4, std::to_string(id));
        Form form = route.form;
        // Added last, so that pop_back can take off exactly this field for the second request.
        form.emplace_back("version", "1");
        const HttpResult r = client_->post_form(path, form);
        EXPECT_EQ(r.status, 409) << path;
        if (route.pagina) {
            // The edit form comes back with the message and what the user typed, so the work isn't
            // lost; a plain redirect would drop it.
            EXPECT_TRUE(has(shown_flashes(r.body), kTurnoModificado)) << r.body.substr(0, 300);
            EXPECT_TRUE(has(r.body, "Nombre tipeado")); // the form as the user filled it
        } else {
            EXPECT_EQ(r.json()["message"], kTurnoModificado) << path;
        }
        // Compares the whole row, version included, so even a write that changed no visible field
        // would show.
        EXPECT_EQ(turno(id), antes) << path;

        form.pop_back();
        const HttpResult sin_version = client_->post_form(path, form);
        // Without a version there is no conflict to report. The success may be a 200 or a
        // redirect, hence the check for anything below 400.
        EXPECT_NE(sin_version.status, 409) << path;
        EXPECT_LT(sin_version.status, 400) << path << " " << sin_version.body.substr(0, 200);
        EXPECT_NE(turno(id), antes) << path;
    }
    // A version that is not a whole number is refused as such.
    const long long id = seed(dia, "15:00", "dra.paz");
    // The text starts with a 1, which is the row's real version. Reading just the leading digits
    // would let the change through, so the 400 shows that the whole value has to be a number.
    const HttpResult r = client_->post_form("/turnero/" + std::to_string(id) + "/estado",
                                            {{"estado", "atendido"}, {"version", "1; DROP"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(turno(id)["estado"], "pendiente");
}

TEST_F(Series, TheEditFormAdmitsOnlyTheFourStates) {
    const long long id = seed(manana_, "10:00", "dra.paz");
    sign_in("sec@x.test", "secretaria");
    const Form base = {
        {"fecha", manana_}, {"hora", "10:00"}, {"medico", "dra.paz"}, {"paciente_nombre", "Ana"}};
    // An unknown word, a known state in capitals and one with a trailing space: the value must
    // match as it stands, without trimming or case folding.
    for (const char *estado : {"en sala", "PENDIENTE", "cancelado "}) {
        Form form = base;
        form.emplace_back("estado", estado);
        // An invalid state redirects to the desk with a warning, as post_flash expects, unlike a
        // stale version, which shows the form again.
        EXPECT_TRUE(has(post_flash("/turnero/" + std::to_string(id) + "/editar", form),
                        "<div class=\"flash flash-warning\">Estado inválido</div>"))
            << estado;
        EXPECT_EQ(turno(id)["estado"], "pendiente") << estado;
        // Still the version the row was created with, so nothing was written, not even the other
        // fields of the form.
        EXPECT_EQ(turno(id)["version"], 1) << estado;
    }
    Form form = base;
    // The same form with a valid state goes through, which shows that the refusals above came from
    // the state and not from another field.
    form.emplace_back("estado", "confirmado");
    EXPECT_TRUE(has(post_flash("/turnero/" + std::to_string(id) + "/editar", form),
                    "<div class=\"flash flash-success\">Turno actualizado exitosamente</div>"));
    EXPECT_EQ(turno(id)["estado"], "confirmado");
}

TEST_F(Series, MissedVisitsAreMarkedUndoneAndCountedAtTheLookups) {
    as_clinic([&] {
        return db().crear_paciente(
            {{"nombre", "Ana Gómez"}, {"nro_id", "301"}, {"usuario", "dra.paz"}});
    });
    // seed() has no parameter for the patient's document, so the row is read back, given the
    // document and stored again. The absences are later looked up by that document.
    auto con_dni = [&](const std::string &fecha, const std::string &estado) {
        const long long id = seed(fecha, "10:00", "dra.paz", estado, "Ana Gómez");
        as_clinic([&] {
            json t = db().get_turno_by_id(id);
            t["paciente_dni"] = "301";
            return db().actualizar_turno(id, t);
        });
        return id;
    };
    // Two past pending visits that can be marked, one of today that is too early, and one that was
    // attended. Today's also serves as the next appointment on the doctor's page at the end.
    const long long ayer = con_dni(ayer_, "pendiente");
    const long long antes = con_dni(turnero_routes::fecha_local(-30), "pendiente");
    const long long hoy = con_dni(hoy_, "pendiente");
    const long long atendido = con_dni(turnero_routes::fecha_local(-2), "atendido");
    sign_in("sec@x.test", "secretaria");
    // Sends JSON where the stale-version test posts a form to the same route; deshacer true takes
    // the mark off again.
    auto ausente = [&](long long id, bool deshacer = false) {
        return client_->post_body("/api/turnos/" + std::to_string(id) + "/ausente",
                                  json({{"deshacer", deshacer}}).dump(), "application/json");
    };
    struct Case {
        long long id;
        bool deshacer;
        int status;
        std::string message;
    };
    // The rows run in order and build on each other. The older visit is marked, unmarked and
    // marked again, so it ends up marked, and with yesterday's that makes two. The unknown id is
    // made by adding 1000 to a real one.
    for (const auto &k : std::vector<Case>{
             {hoy, false, 400, "Solo un turno de un día que ya pasó puede marcarse ausente"},
             {atendido, false, 400, "Solo un turno pendiente puede marcarse ausente"},
             {ayer + 1000, false, 404, "Turno no encontrado"},
             {ayer, false, 200, "Turno marcado como ausente"},
             {antes, false, 200, "Turno marcado como ausente"},
             {antes, true, 200, "Se quitó la marca de ausente"},
             {antes, false, 200, "Turno marcado como ausente"}}) {
        const HttpResult r = ausente(k.id, k.deshacer);
        EXPECT_EQ(r.status, k.status) << k.id;
        EXPECT_EQ(r.json()["message"], k.message) << k.id;
    }
    // The mark is kept beside the state, with the user who set it; the visit itself stays pending.
    EXPECT_EQ(turno(ayer)["estado"], "pendiente");
    EXPECT_EQ(turno(ayer)["ausente_por"], "sec@x.test");
    // The refused request for today's visit must leave no trace of a mark.
    EXPECT_TRUE(turno(hoy)["ausente_at"].is_null());

    // Yesterday's visit and the one 30 days ago both fall within the year. The attended and
    // today's visits aren't counted.
    const std::string texto = "2 ausencias en el último año";
    // The path holds the name in UTF-8 percent encoding, where %C3%B3 is the accented o of Gómez.
    json r = client_->get("/api/turnero/paciente/Ana%20G%C3%B3mez").json();
    EXPECT_EQ(r["ausencias"], 2);
    EXPECT_EQ(r["ausencias_texto"], texto);
    r = client_->get("/api/turnero/pacientes/buscar?q=Ana").json();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["ausencias_texto"], texto);
    EXPECT_EQ(client_->get("/api/turnos/ausencias?dni=301").json()["texto"], texto);
    // A secretary bound to another doctor does not see this doctor's patients' visits.
    sign_in("sec2@x.test", "secretaria", std::string("dr.sol"));
    // The count drops to 0 with a normal answer, not an error, because the marked visits are
    // dra.paz's.
    EXPECT_EQ(client_->get("/api/turnos/ausencias?dni=301").json()["ausencias"], 0);

    // The doctor's start page shows them beside the next appointment (today's, pending).
    sign_in("dra.paz", "medico");
    const std::string page = client_->get("/dashboard").body;
    EXPECT_TRUE(has(page, "<div class=\"ausencias\" id=\"proximo-ausencias\">" + texto)) << page;
}

} // namespace
} // namespace ostrevia::testing
