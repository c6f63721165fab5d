/*
 * Exercises the appointment calls of the store behind db_: creating, listing, booking,
 * rescheduling, state changes, series, missed visits and the download audit. Tests mostly write
 * through the public calls, read the row back with get_turno_by_id and compare fields, and drop to
 * raw SQL where a state or a timestamp must be set directly. Two rules run through them: a
 * doctor's slot is held by one appointment that is not cancelled, and a change carrying an
 * outdated version is refused with nothing stored. Refusals come back as false, an empty optional,
 * an enum value or an index, while missing fields and stale versions throw. The row counts rely on
 * the tables being empty when a test starts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "clinical/database.hpp"
#include "database_fixture.hpp"

namespace ostrevia {
namespace {

using testing::Json;

// Fixture adding short ways to create a row, collect ids and compare times, so each test states
// only the fields it is about.
class Turnos : public testing::StoreTest {
  protected:
    // Creates an appointment and returns its id. A paciente_nombre in extra is kept and otherwise
    // becomes "Paciente", but fecha, hora and medico always come from the arguments, even if extra
    // holds them. Other keys, such as estado or serie_id, pass through unchanged.
    long long turno(const std::string &fecha, const std::string &hora, const std::string &medico,
                    Json extra = Json::object()) {
        extra["paciente_nombre"] = extra.value("paciente_nombre", "Paciente");
        extra["fecha"] = fecha;
        extra["hora"] = hora;
        extra["medico"] = medico;
        return db_->crear_turno(extra);
    }
    // Reduces rows to their ids in the order received, so one vector comparison checks both which
    // rows came back and how they were sorted.
    static std::vector<long long> ids(const Json &rows) {
        std::vector<long long> out;
        for (const auto &r : rows)
            out.push_back(r["id"].get<long long>());
        return out;
    }
    // HH:MM as each backend reads it back.
    std::string hora(const std::string &hhmm) const { return postgres() ? hhmm + ":00" : hhmm; }
};

TEST_P(Turnos, NewAppointmentTakesItsDefaultsAndKeepsPresentNulls) {
    // motivo is present but null while medico, estado and tipo_consulta are absent, which
    // separates the two cases: a present null is stored as null, an absent key takes its default.
    const auto id = db_->crear_turno({{"paciente_nombre", "Ana"},
                                      {"fecha", "2024-05-02"},
                                      {"hora", "09:30"},
                                      {"motivo", nullptr}});
    const auto t = db_->get_turno_by_id(id);
    EXPECT_EQ(t["estado"], "pendiente");
    EXPECT_EQ(t["tipo_consulta"], "verde");
    EXPECT_EQ(t["created_by"], "");
    EXPECT_EQ(t["medico"], "");
    EXPECT_TRUE(t["motivo"].is_null());
    EXPECT_EQ(t["fecha"], "2024-05-02");
    EXPECT_EQ(t["hora"], hora("09:30"));
    // 19 characters is the length of a "2024-05-02 10:59:00" style timestamp; the value itself
    // depends on the clock, so only its shape is checked.
    EXPECT_EQ(t["created_at"].get<std::string>().size(), 19u);
    EXPECT_EQ(t["updated_at"].get<std::string>().size(), 19u);
    // An id that was never handed out reads back as JSON null rather than throwing.
    EXPECT_TRUE(db_->get_turno_by_id(id + 100).is_null());
}

TEST_P(Turnos, RecordsWithoutRequiredKeysFailAndWriteNothing) {
    const Json completo = {{"paciente_nombre", "Ana"}, {"fecha", "2024-05-02"}, {"hora", "09:30"}};
    const auto id = db_->crear_turno(completo);
    for (const char *key : {"paciente_nombre", "fecha", "hora"}) {
        Json datos = completo;
        datos.erase(key);
        // The changed motivo is a marker: if the failing update wrote anything before it threw,
        // the check after the loop would find "cambiado" in the row.
        datos["motivo"] = "cambiado";
        try {
            db_->crear_turno(datos);
            ADD_FAILURE() << key;
        } catch (const MissingFieldError &e) {
            // The exception has to name the key that was removed, so a caller can tell which field
            // is missing.
            EXPECT_EQ(e.field(), key);
        }
        EXPECT_THROW(db_->actualizar_turno(id, datos), MissingFieldError);
        EXPECT_THROW(db_->reservar_turno(datos), MissingFieldError);
    }
    // Still the one complete row after three failed creations and three failed bookings.
    EXPECT_EQ(count("turnos"), 1);
    EXPECT_EQ(db_->get_turno_by_id(id)["motivo"], "");
}

TEST_P(Turnos, ListingFiltersAndOrder) {
    // Created out of date order on purpose. The expected order is by date and then hour, so c (May
    // 2, 08:30) precedes b (May 2, 11:00), then a (May 3) and d (May 10), which differs from the
    // order of the ids.
    const auto a = turno("2024-05-03", "09:00", "dra");
    const auto b = turno("2024-05-02", "11:00", "drb", {{"estado", "cancelado"}});
    const auto c = turno("2024-05-02", "08:30", "dra");
    const auto d = turno("2024-05-10", "10:00", "dra");
    struct Case {
        std::optional<std::string> desde, hasta, estado, medico;
        std::vector<long long> expected;
    };
    // Both date bounds are inclusive: from 2024-05-03 keeps a, which falls on that day, and up to
    // 2024-05-03 keeps it as well. With both bounds on 2024-05-02 the result is that single day, c
    // and b.
    const std::vector<Case> cases = {
        {{}, {}, {}, {}, {c, b, a, d}},        {"2024-05-03", {}, {}, {}, {a, d}},
        {{}, "2024-05-03", {}, {}, {c, b, a}}, {"2024-05-02", "2024-05-02", {}, {}, {c, b}},
        {{}, {}, "cancelado", {}, {b}},        {{}, {}, {}, "dra", {c, a, d}},
        {"", "", "", "", {c, b, a, d}}, // empty arguments set no filter
    };
    for (const auto &k : cases) {
        EXPECT_EQ(ids(db_->get_turnos(k.desde, k.hasta, k.estado, k.medico)), k.expected)
            << k.desde.value_or("-") << " " << k.hasta.value_or("-");
    }
    // The listing of one day includes the cancelled appointment b, just as the unfiltered listing
    // does.
    EXPECT_EQ(ids(db_->get_turnos_dia("2024-05-02")), (std::vector<long long>{c, b}));
}

TEST_P(Turnos, EditingChangingStateAndDeleting) {
    const auto id =
        turno("2024-05-02", "10:00", "dra",
              {{"estado", "confirmado"}, {"created_by", "sec"}, {"tipo_consulta", "rojo"}});
    // An update replaces the editable fields instead of merging them: the omitted tipo_consulta
    // and medico fall back to their defaults, while created_by keeps the value given at creation.
    EXPECT_TRUE(db_->actualizar_turno(
        id, {{"paciente_nombre", "Ana"}, {"fecha", "2024-05-03"}, {"hora", "11:15"}}));
    auto t = db_->get_turno_by_id(id);
    EXPECT_EQ(t["estado"], "pendiente"); // a record without a state returns it to pending
    EXPECT_EQ(t["tipo_consulta"], "verde");
    EXPECT_EQ(t["medico"], "");
    EXPECT_EQ(t["created_by"], "sec");
    EXPECT_EQ(t["hora"], hora("11:15"));
    EXPECT_FALSE(db_->actualizar_turno(
        id + 100, {{"paciente_nombre", "Ana"}, {"fecha", "2024-05-03"}, {"hora", "11:15"}}));

    // The state is free text here, and characters outside ASCII must survive the round trip.
    EXPECT_TRUE(db_->cambiar_estado_turno(id, "en sala ✓"));
    EXPECT_EQ(db_->get_turno_by_id(id)["estado"], "en sala ✓");
    EXPECT_FALSE(db_->cambiar_estado_turno(id + 100, "atendido"));
    EXPECT_TRUE(db_->eliminar_turno(id));
    // Deleting reports whether a row was removed, so the second call on the same id gives false.
    EXPECT_FALSE(db_->eliminar_turno(id));
}

TEST_P(Turnos, AvailabilityCountsEveryStateButCancelled) {
    const auto id = turno("2024-05-02", "10:00", "dra");
    struct Case {
        std::string estado;
        bool libre;
    };
    for (const auto &k : std::vector<Case>{{"pendiente", false},
                                           {"confirmado", false},
                                           {"atendido", false},
                                           {"cancelado", true}}) {
        // The same row is moved through the states, so the state is the one thing that differs
        // between the cases.
        db_->cambiar_estado_turno(id, k.estado);
        EXPECT_EQ(db_->verificar_disponibilidad("2024-05-02", "10:00", "dra"), k.libre) << k.estado;
        // Another doctor's slot is never taken by this one.
        EXPECT_TRUE(db_->reservar_turno({{"paciente_nombre", "Otro"},
                                         {"fecha", "2024-05-02"},
                                         {"hora", "10:00"},
                                         {"medico", "drb"}}));
        // Frees drb's slot again; otherwise the booking above would be refused in the next round.
        sql("DELETE FROM turnos WHERE medico = 'drb'");
    }
    // The state is set to NULL by direct SQL. Such a row does not hold its slot, so the slot reads
    // as available.
    sql("UPDATE turnos SET estado = NULL WHERE id = ?", {id});
    EXPECT_TRUE(db_->verificar_disponibilidad("2024-05-02", "10:00", "dra"));

    db_->cambiar_estado_turno(id, "pendiente");
    EXPECT_TRUE(db_->verificar_disponibilidad("2024-05-02", "10:00", "drb"));
    EXPECT_FALSE(db_->verificar_disponibilidad("2024-05-02", "10:00")); // any doctor
    // An empty doctor means the same as no doctor: an appointment with anyone at that time makes
    // the slot unavailable.
    EXPECT_FALSE(db_->verificar_disponibilidad("2024-05-02", "10:00", ""));
    // Passing an appointment's id leaves it out of the check; without that, saving an edit that
    // keeps the time would collide with itself.
    EXPECT_TRUE(db_->verificar_disponibilidad("2024-05-02", "10:00", "dra", id)); // its own edit
    EXPECT_TRUE(db_->verificar_disponibilidad("2024-05-02", "10:30", "dra"));
    EXPECT_TRUE(db_->verificar_disponibilidad("2024-05-03", "10:00", "dra"));
}

TEST_P(Turnos, OneStepBookingAndRescheduling) {
    const Json datos = {{"paciente_nombre", "Ana"},
                        {"fecha", "2024-05-02"},
                        {"hora", "10:00"},
                        {"medico", "dra"},
                        {"created_by", "sec"}};
    // Checks the slot and creates the row in one call, returning the new id, or an empty optional
    // when the slot is taken.
    const auto first = db_->reservar_turno(datos);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(db_->get_turno_by_id(*first)["created_by"], "sec");
    EXPECT_FALSE(db_->reservar_turno(datos).has_value());
    Json sin_medico = datos;
    sin_medico["medico"] = "";
    // A booking without a doctor is checked against appointments of any doctor, so dra's 10:00
    // blocks it.
    EXPECT_FALSE(db_->reservar_turno(sin_medico).has_value());

    const auto second = db_->reservar_turno({{"paciente_nombre", "Beto"},
                                             {"fecha", "2024-05-02"},
                                             {"hora", "11:00"},
                                             {"medico", "dra"}});
    ASSERT_TRUE(second.has_value());
    using R = Database::Reprogramacion;
    Json mover = datos;
    mover["paciente_nombre"] = "Beto";
    // mover still has hora 10:00, which the first appointment holds, so the second cannot move
    // there and stays at 11:00.
    EXPECT_EQ(db_->reprogramar_turno(*second, mover), R::ocupado);
    mover["hora"] = "11:00";
    mover["motivo"] = "control";
    EXPECT_EQ(db_->reprogramar_turno(*second, mover), R::actualizado); // its own slot
    EXPECT_EQ(db_->get_turno_by_id(*second)["motivo"], "control");
    EXPECT_EQ(db_->reprogramar_turno(*second + 100, mover), R::inexistente);

    db_->cambiar_estado_turno(*first, "cancelado");
    mover["hora"] = "10:00";
    // Cancelling the first appointment released 10:00, so the second can take it now.
    EXPECT_EQ(db_->reprogramar_turno(*second, mover), R::actualizado);
    // The slot is taken again, this time by the second appointment, so the original booking is
    // still refused.
    EXPECT_FALSE(db_->reservar_turno(datos).has_value());
}

TEST_P(Turnos, SimultaneousBookingsOfOneSlotGiveExactlyOneAppointment) {
    db_->init_db();
    constexpr int kThreads = 12;
    std::atomic<int> booked{0};
    std::atomic<int> errors{0};
    // Holds the threads at a common start. Without it, the first could finish its booking before
    // the last was even created, and the calls might never overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run; the
        // rest is shared by reference and outlives them thanks to the join.
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            const Json datos = {{"paciente_nombre", "P" + std::to_string(t)},
                                {"fecha", "2024-05-02"},
                                {"hora", "10:00"},
                                {"medico", "dra"}};
            // An exception leaving a thread function would end the whole process, so it is counted
            // here and checked after the join.
            try {
                if (db_->reservar_turno(datos))
                    ++booked;
            } catch (const std::exception &) {
                ++errors; // a booking must wait for the other, never fail
            }
        });
    }
    go = true;
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(errors.load(), 0);
    // Of the 12 calls one gets an id and the other 11 get an empty optional. The row count then
    // confirms that no second row was written behind a refused answer.
    EXPECT_EQ(booked.load(), 1);
    EXPECT_EQ(count("turnos"), 1);
}

// The waiting-room feed polled by many screens at once: a poll made after a change was committed
// shows it, whatever other polls of the same day are under way.
TEST_P(Turnos, APollShowsEveryChangeCommittedBeforeItWhileOtherPollsRun) {
    const std::string dia = "2024-05-02";
    std::vector<long long> turnos;
    for (int i = 0; i < 30; ++i) {
        // Five characters plus the terminator. Six slots an hour, ten minutes apart: i = 0 gives
        // 08:00, i = 7 gives 09:10 and i = 29 gives 12:50.
        char hhmm[6];
        std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", 8 + i / 6, (i % 6) * 10);
        turnos.push_back(turno(dia, hhmm, "dra"));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> polls{0};
    std::atomic<int> errors{0};
    std::vector<std::thread> screens;
    for (int t = 0; t < 4; ++t) {
        screens.emplace_back([&] {
            while (!stop.load()) {
                try {
                    // The result is dropped; these calls exist to keep other polls of the same day
                    // in progress while the main thread changes rows.
                    db_->get_turnos_estado(dia);
                    ++polls;
                } catch (const std::exception &) {
                    ++errors;
                }
            }
        });
    }
    // Each call in turn, the latest one so far: the feed's call in progress.
    for (const long long id : turnos) {
        // The rows are confirmed in slot order, so the one just changed is also the latest slot
        // called, and the feed must list it first. A poll answered with a result computed before
        // the change would still show the previous one.
        ASSERT_TRUE(db_->cambiar_estado_turno(id, "confirmado"));
        const Json estado = db_->get_turnos_estado(dia);
        ASSERT_FALSE(estado.empty());
        EXPECT_EQ(estado[0]["id"], id);
        EXPECT_EQ(estado[0]["estado"], "confirmado");
    }
    // The threads loop until they see this flag, so it has to be set before the joins.
    stop = true;
    for (auto &t : screens)
        t.join();
    EXPECT_EQ(errors.load(), 0);
    // Guards against a run in which the background threads never completed a poll, which would
    // leave the test proving nothing about concurrency.
    EXPECT_GT(polls.load(), 0);
}

TEST_P(Turnos, DownloadAuditListsNewestFirstWithThePatientsName) {
    const auto ana = db_->crear_consulta({{"nombre", "Ana"}, {"usuario", "dra"}});
    const auto borrada = db_->crear_consulta({{"nombre", "Beto"}, {"usuario", "dra"}});
    EXPECT_TRUE(db_->registrar_descarga("dra", ana, "Historia Clínica PDF"));
    EXPECT_TRUE(db_->registrar_descarga("drb", borrada, "Historia Clínica PDF"));
    // Deleting the consultation must not delete its audit record: the entry stays, and its patient
    // name reads back as null.
    db_->eliminar_consulta(borrada);
    auto lista = db_->get_auditoria_descargas();
    ASSERT_EQ(lista.size(), 2u);
    // Both downloads can fall within the same second, and the later one must still come first.
    EXPECT_EQ(lista[0]["username"], "drb");
    EXPECT_TRUE(lista[0]["paciente_nombre"].is_null());
    EXPECT_EQ(lista[1]["paciente_nombre"], "Ana");
    EXPECT_EQ(lista[1]["tipo_documento"], "Historia Clínica PDF");
    EXPECT_EQ(lista[1]["paciente_id"], ana);
    EXPECT_EQ(lista[1]["fecha_descarga"].get<std::string>().size(), 19u);

    // 60 records, 50 asked for: the 50 newest. Times are set apart explicitly, older first.
    sql("DELETE FROM auditoria_descargas");
    for (int i = 0; i < 60; ++i) {
        char fecha[32];
        // The loop index becomes the minute, so u0 is at 10:00 and u59 at 10:59, with no two
        // records sharing a time.
        std::snprintf(fecha, sizeof fecha, "2024-05-02 10:%02d:00", i);
        sql("INSERT INTO auditoria_descargas (username, paciente_id, tipo_documento, "
            "fecha_descarga) "
            "VALUES (?, ?, ?, ?)",
            {"u" + std::to_string(i), ana, "PDF", std::string(fecha)});
    }
    lista = db_->get_auditoria_descargas(50);
    ASSERT_EQ(lista.size(), 50u);
    EXPECT_EQ(lista[0]["username"], "u59");
    // Newest first, position 49 is 59 - 49 = 10; u0 to u9 fall outside the limit.
    EXPECT_EQ(lista[49]["username"], "u10");
    EXPECT_EQ(lista[0]["fecha_descarga"], "2024-05-02 10:59:00");
}

// ---- versions: a change carrying the version it read -----------------------------------------

TEST_P(Turnos, EveryChangeCountsAndMovingToAnotherDayClearsTheReminder) {
    const auto id = turno("2024-05-02", "10:00", "dra");
    EXPECT_EQ(db_->get_turno_by_id(id)["version"], 1);
    // Recording a reminder does not count as a change: the version is still 1 afterwards, and the
    // next edit takes it to 2.
    db_->registrar_recordatorio(id, "2024-05-01 09:00:00");
    // The whole row is read back and sent again, so it also carries the version and the reminder
    // it had at this moment.
    Json datos = db_->get_turno_by_id(id);
    datos["motivo"] = "control";
    EXPECT_TRUE(db_->actualizar_turno(id, datos)); // same day: the reminder still holds
    auto t = db_->get_turno_by_id(id);
    EXPECT_EQ(t["version"], 2);
    EXPECT_FALSE(t["recordatorio_enviado"].is_null());
    EXPECT_TRUE(db_->cambiar_estado_turno(id, "confirmado"));
    EXPECT_EQ(db_->get_turno_by_id(id)["version"], 3);
    datos["fecha"] = "2024-05-09";
    // datos still contains version 1, but the version compared is the argument, 3, which is
    // current. The reminder is cleared by the new date even though datos was read while it was
    // set.
    EXPECT_EQ(db_->reprogramar_turno(id, datos, 3), Database::Reprogramacion::actualizado);
    t = db_->get_turno_by_id(id);
    EXPECT_EQ(t["version"], 4);
    EXPECT_TRUE(t["recordatorio_enviado"].is_null()); // a reminder for the old day says nothing
}

// Each changing operation, given the version read before another change: refused with nothing
// stored; given the current one, or none (an older page), it goes through.
TEST_P(Turnos, AChangeCarryingAStaleVersionIsRefusedAndStoresNothing) {
    using Op = std::function<void(long long id, std::optional<long long> version)>;
    // One day before the "today" passed to marcar_ausente below, since that call refuses
    // appointments that are not in the past.
    const std::string pasado = "2024-05-02";
    struct Case {
        const char *nombre;
        Op op;
    };
    // Each operation makes a visible change to the row, because the loop ends by requiring that
    // the row differs. Those that send a whole record read it afresh first, so the version they
    // pass is the one outdated thing.
    const std::vector<Case> cases = {
        {"actualizar_turno",
         [&](long long id, std::optional<long long> v) {
             Json d = db_->get_turno_by_id(id);
             d["motivo"] = "editado";
             db_->actualizar_turno(id, d, v);
         }},
        {"reprogramar_turno",
         [&](long long id, std::optional<long long> v) {
             Json d = db_->get_turno_by_id(id);
             d["hora"] = "11:00";
             db_->reprogramar_turno(id, d, v);
         }},
        {"cambiar_estado_turno",
         [&](long long id, std::optional<long long> v) {
             db_->cambiar_estado_turno(id, "atendido", v);
         }},
        {"eliminar_turno",
         [&](long long id, std::optional<long long> v) { db_->eliminar_turno(id, v); }},
        {"marcar_ausente",
         [&](long long id, std::optional<long long> v) {
             db_->marcar_ausente(id, false, "sec", "2024-05-03 09:00:00", "2024-05-03", v);
         }},
        {"cancelar_serie",
         [&](long long id, std::optional<long long> v) { db_->cancelar_serie(id, v); }},
        {"mover_turnos",
         [&](long long id, std::optional<long long> v) {
             // Here the version travels inside each item instead of as an argument, with null
             // standing for none.
             db_->mover_turnos(Json::array({{{"id", id},
                                             {"version", v ? Json(*v) : Json(nullptr)},
                                             {"fecha", pasado},
                                             {"hora", "12:00"}}}));
         }},
    };
    for (const auto &k : cases) {
        for (const bool con_version : {true, false}) {
            // Leftover rows from the previous case would occupy the 10:00, 11:00 or 12:00 slots
            // and share the series s1, so each case starts from an empty table.
            sql("DELETE FROM turnos");
            const auto id = turno(pasado, "10:00", "dra", {{"serie_id", "s1"}});
            // Another desk changes the row after this one read it (at version 1).
            Json otro = db_->get_turno_by_id(id);
            otro["observaciones"] = "cambio de otra persona";
            // Passing the current version 1 is accepted and raises the row to version 2, which
            // makes 1 the stale value from here on.
            ASSERT_TRUE(db_->actualizar_turno(id, otro, 1));
            const Json antes = db_->get_turno_by_id(id);
            if (con_version) {
                EXPECT_THROW(k.op(id, 1), TurnoModificadoError) << k.nombre;
                // Compares the complete row, so a refused call may not touch even updated_at or
                // the version.
                EXPECT_EQ(db_->get_turno_by_id(id), antes) << k.nombre;
                k.op(id, 2); // the version read now
            } else {
                k.op(id, std::nullopt);
            }
            // Proves that the accepted call really took effect; after eliminar_turno the row reads
            // as null, which also differs.
            EXPECT_NE(db_->get_turno_by_id(id), antes) << k.nombre << " " << con_version;
        }
    }
}

// ---- series -------------------------------------------------------------------------------

TEST_P(Turnos, ASeriesIsBookedWholeOrNotAtAll) {
    // Builds one record per date, alike except for fecha and sharing one serie_id.
    auto visitas = [](const std::vector<std::string> &fechas) {
        std::vector<Json> out;
        for (const auto &f : fechas) {
            out.push_back({{"paciente_nombre", "Ana"},
                           {"fecha", f},
                           {"hora", "10:00"},
                           {"medico", "dra"},
                           {"serie_id", "serie-1"}});
        }
        return out;
    };
    // Another appointment on the third date of the series, which is what blocks the booking.
    const auto ajeno = turno("2024-05-16", "10:00", "dra");
    const auto taken =
        db_->reservar_serie(visitas({"2024-05-02", "2024-05-09", "2024-05-16", "2024-05-23"}));
    // ocupada is the zero-based position of the visit that could not be booked: 2 is the third
    // date, 2024-05-16. The two free dates before it must not remain booked.
    ASSERT_EQ(taken.ocupada, std::optional<std::size_t>(2));
    EXPECT_TRUE(taken.ids.empty());
    EXPECT_EQ(count("turnos"), 1); // nothing of the series was written

    // Two visits of one series on one slot are refused too.
    EXPECT_EQ(db_->reservar_serie(visitas({"2024-05-02", "2024-05-02"})).ocupada,
              std::optional<std::size_t>(1));
    EXPECT_EQ(count("turnos"), 1);

    // A cancelled appointment no longer holds its slot, so the identical series now goes through.
    db_->cambiar_estado_turno(ajeno, "cancelado");
    const auto booked =
        db_->reservar_serie(visitas({"2024-05-02", "2024-05-09", "2024-05-16", "2024-05-23"}));
    ASSERT_FALSE(booked.ocupada);
    ASSERT_EQ(booked.ids.size(), 4u);
    for (const auto id : booked.ids) {
        EXPECT_EQ(db_->get_turno_by_id(id)["serie_id"], "serie-1");
        EXPECT_EQ(db_->get_turno_by_id(id)["estado"], "pendiente");
    }
}

TEST_P(Turnos, CancellingAndMovingAVisitWithTheFollowingOnes) {
    std::vector<long long> ids;
    for (const char *f : {"2024-05-02", "2024-05-09", "2024-05-16", "2024-05-23"})
        ids.push_back(turno(f, "10:00", "dra", {{"serie_id", "s1"}}));
    // Same doctor and patient name as the series and later than its last visit, so the missing
    // serie_id is what must keep it out of the series operations.
    const auto suelto = turno("2024-05-30", "10:00", "dra");
    db_->cambiar_estado_turno(ids[3], "atendido"); // already seen: stays as it is

    // Moving the second and the later pending ones by a day and half an hour: the third's new
    // slot is taken by another patient, so nothing moves.
    const auto otro = turno("2024-05-17", "10:30", "dra");
    // Builds the list of moves, one week apart from dia: 10 gives May 10 and May 17. The day is
    // not zero-padded, so it must stay between 10 and 31. Versions are read on each call, so a
    // list built after another change is current.
    auto mover = [&](std::vector<long long> which, int dia) {
        Json m = Json::array();
        for (const auto id : which) {
            const auto t = db_->get_turno_by_id(id);
            m.push_back({{"id", id},
                         {"version", t["version"]},
                         {"fecha", "2024-05-" + std::to_string(dia)},
                         {"hora", "10:30"}});
            dia += 7;
        }
        return m;
    };
    EXPECT_EQ(ids.size(), 4u);
    // The list starts with the given visit itself and goes on with the later ones of its series.
    const Json siguientes = db_->turnos_siguientes_de_serie(ids[1]);
    ASSERT_EQ(siguientes.size(), 2u); // the second and the third (the fourth was attended)
    EXPECT_EQ(siguientes[0]["id"], ids[1]);
    EXPECT_EQ(siguientes[1]["id"], ids[2]);
    auto r = db_->mover_turnos(mover({ids[1], ids[2]}, 10));
    // Position 1 is the third visit, whose target of May 17 at 10:30 is held by otro. The second
    // visit's target was free, yet it too must stay on May 9.
    EXPECT_EQ(r.ocupado, std::optional<std::size_t>(1));
    EXPECT_EQ(db_->get_turno_by_id(ids[1])["fecha"], "2024-05-09");
    db_->eliminar_turno(otro);
    r = db_->mover_turnos(mover({ids[1], ids[2]}, 10));
    EXPECT_FALSE(r.ocupado);
    EXPECT_EQ(db_->get_turno_by_id(ids[1])["fecha"], "2024-05-10");
    EXPECT_EQ(db_->get_turno_by_id(ids[2])["hora"], hora("10:30"));

    // Cancel from the second: it and the later pending ones; the first, the attended one and the
    // appointment outside the series stay.
    EXPECT_EQ(db_->cancelar_serie(ids[1]), std::optional<long long>(2));
    const std::vector<std::string> estados = {"pendiente", "cancelado", "cancelado", "atendido"};
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(db_->get_turno_by_id(ids[i])["estado"], estados[i]) << i;
    EXPECT_EQ(db_->get_turno_by_id(suelto)["estado"], "pendiente");
    // An appointment of no series cancels alone; a missing one gives nothing.
    EXPECT_EQ(db_->cancelar_serie(suelto), std::optional<long long>(1));
    EXPECT_EQ(db_->cancelar_serie(suelto + 100), std::nullopt);
}

// ---- missed visits --------------------------------------------------------------------------

TEST_P(Turnos, MissedVisitsAreMarkedOnlyForPastPendingOnesAndCounted) {
    using A = Database::Ausencia;
    // Today is passed in as a value, so the results do not depend on the date the test is run.
    const std::string hoy = "2024-06-10";
    const auto pasado = turno("2024-06-03", "10:00", "dra", {{"paciente_dni", "301"}});
    // Dated on hoy itself: an appointment of the current day does not yet count as past.
    const auto futuro = turno("2024-06-10", "10:00", "dra", {{"paciente_dni", "301"}});
    const auto atendido = turno("2024-06-04", "10:00", "dra", {{"estado", "atendido"}});
    struct Case {
        long long id;
        bool deshacer;
        A esperado;
    };
    // The order matters: pasado is marked, unmarked and marked again, so it ends up marked for the
    // checks that follow.
    for (const auto &k : std::vector<Case>{{pasado, false, A::hecha},
                                           {futuro, false, A::no_pasado},
                                           {atendido, false, A::no_pendiente},
                                           {pasado + 100, false, A::inexistente},
                                           {pasado, true, A::hecha},
                                           {pasado, false, A::hecha}}) {
        EXPECT_EQ(db_->marcar_ausente(k.id, k.deshacer, "sec", "2024-06-10 09:00:00", hoy),
                  k.esperado)
            << k.id;
    }
    const auto t = db_->get_turno_by_id(pasado);
    EXPECT_EQ(t["estado"], "pendiente"); // the state stays
    EXPECT_EQ(t["ausente_por"], "sec");
    EXPECT_EQ(t["ausente_at"], "2024-06-10 09:00:00");
    EXPECT_TRUE(db_->get_turno_by_id(futuro)["ausente_at"].is_null());

    // Counted by document number (with any doctor), else by name and doctor; from `desde` on.
    db_->marcar_ausente(turno("2024-05-20", "10:00", "drb", {{"paciente_dni", "301"}}), false,
                        "sec", "2024-06-10 09:00:00", hoy);
    // Falls before the 2023-06-10 limit used below, so it must not be counted.
    db_->marcar_ausente(turno("2023-01-20", "10:00", "dra", {{"paciente_dni", "301"}}), false,
                        "sec", "2024-06-10 09:00:00", hoy);
    db_->marcar_ausente(turno("2024-05-21", "10:00", "dra", {{"paciente_nombre", "Beto"}}), false,
                        "sec", "2024-06-10 09:00:00", hoy);
    db_->marcar_ausente(turno("2024-05-22", "10:00", "drb", {{"paciente_nombre", "Beto"}}), false,
                        "sec", "2024-06-10 09:00:00", hoy);
    // Each query is document number, name, doctor. Number 301 gives 2 (June 3 and May 20),
    // narrowed to 1 by drb. Beto has no number and gives 1 with dra and 2 with no doctor. For 999
    // the result is 0: once a number is given, the name is not used as a fallback.
    const auto cuentas = db_->contar_ausencias({{"301", "Cualquiera", ""},
                                                {"301", "", "drb"},
                                                {"", "Beto", "dra"},
                                                {"", "Beto", ""},
                                                {"999", "Beto", ""}},
                                               "2023-06-10");
    EXPECT_EQ(cuentas, (std::vector<long long>{2, 1, 1, 2, 0}));
    EXPECT_EQ(texto_ausencias(3), "3 ausencias en el último año");
    EXPECT_EQ(texto_ausencias(1), "1 ausencia en el último año");
    // No absences gives an empty text instead of a count of zero.
    EXPECT_EQ(texto_ausencias(0), "");
}

// Tests written with TEST_P run only for the parameters their suite is instantiated with, so the
// fixture has to be named here.
OSTREVIA_STORE_BACKENDS(Turnos);

} // namespace
} // namespace ostrevia
