#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "clinical/database.hpp"
#include "database_fixture.hpp"

namespace ostrevia {
namespace {

using testing::Json;

class Turnos : public testing::StoreTest {
  protected:
    long long turno(const std::string &fecha, const std::string &hora, const std::string &medico,
                    Json extra = Json::object()) {
        extra["paciente_nombre"] = extra.value("paciente_nombre", "Paciente");
        extra["fecha"] = fecha;
        extra["hora"] = hora;
        extra["medico"] = medico;
        return db_->crear_turno(extra);
    }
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
    EXPECT_EQ(t["created_at"].get<std::string>().size(), 19u);
    EXPECT_EQ(t["updated_at"].get<std::string>().size(), 19u);
    EXPECT_TRUE(db_->get_turno_by_id(id + 100).is_null());
}

TEST_P(Turnos, RecordsWithoutRequiredKeysFailAndWriteNothing) {
    const Json completo = {{"paciente_nombre", "Ana"}, {"fecha", "2024-05-02"}, {"hora", "09:30"}};
    const auto id = db_->crear_turno(completo);
    for (const char *key : {"paciente_nombre", "fecha", "hora"}) {
        Json datos = completo;
        datos.erase(key);
        datos["motivo"] = "cambiado";
        try {
            db_->crear_turno(datos);
            ADD_FAILURE() << key;
        } catch (const MissingFieldError &e) {
            EXPECT_EQ(e.field(), key);
        }
        EXPECT_THROW(db_->actualizar_turno(id, datos), MissingFieldError);
        EXPECT_THROW(db_->reservar_turno(datos), MissingFieldError);
    }
    EXPECT_EQ(count("turnos"), 1);
    EXPECT_EQ(db_->get_turno_by_id(id)["motivo"], "");
}

TEST_P(Turnos, ListingFiltersAndOrder) {
    const auto a = turno("2024-05-03", "09:00", "dra");
    const auto b = turno("2024-05-02", "11:00", "drb", {{"estado", "cancelado"}});
    const auto c = turno("2024-05-02", "08:30", "dra");
    const auto d = turno("2024-05-10", "10:00", "dra");
    struct Case {
        std::optional<std::string> desde, hasta, estado, medico;
        std::vector<long long> expected;
    };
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
    EXPECT_EQ(ids(db_->get_turnos_dia("2024-05-02")), (std::vector<long long>{c, b}));
}

TEST_P(Turnos, EditingChangingStateAndDeleting) {
    const auto id =
        turno("2024-05-02", "10:00", "dra",
              {{"estado", "confirmado"}, {"created_by", "sec"}, {"tipo_consulta", "rojo"}});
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

    EXPECT_TRUE(db_->cambiar_estado_turno(id, "en sala ✓"));
    EXPECT_EQ(db_->get_turno_by_id(id)["estado"], "en sala ✓");
    EXPECT_FALSE(db_->cambiar_estado_turno(id + 100, "atendido"));
    EXPECT_TRUE(db_->eliminar_turno(id));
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
        db_->cambiar_estado_turno(id, k.estado);
        EXPECT_EQ(db_->verificar_disponibilidad("2024-05-02", "10:00", "dra"), k.libre) << k.estado;
        // Another doctor's slot is never taken by this one.
        EXPECT_TRUE(db_->reservar_turno({{"paciente_nombre", "Otro"},
                                         {"fecha", "2024-05-02"},
                                         {"hora", "10:00"},
                                         {"medico", "drb"}}));
        sql("DELETE FROM turnos WHERE medico = 'drb'");
    }
    sql("UPDATE turnos SET estado = NULL WHERE id = ?", {id});
    EXPECT_TRUE(db_->verificar_disponibilidad("2024-05-02", "10:00", "dra"));

    db_->cambiar_estado_turno(id, "pendiente");
    EXPECT_TRUE(db_->verificar_disponibilidad("2024-05-02", "10:00", "drb"));
    EXPECT_FALSE(db_->verificar_disponibilidad("2024-05-02", "10:00")); // any doctor
    EXPECT_FALSE(db_->verificar_disponibilidad("2024-05-02", "10:00", ""));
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
    const auto first = db_->reservar_turno(datos);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(db_->get_turno_by_id(*first)["created_by"], "sec");
    EXPECT_FALSE(db_->reservar_turno(datos).has_value());
    Json sin_medico = datos;
    sin_medico["medico"] = "";
    EXPECT_FALSE(db_->reservar_turno(sin_medico).has_value());

    const auto second = db_->reservar_turno({{"paciente_nombre", "Beto"},
                                             {"fecha", "2024-05-02"},
                                             {"hora", "11:00"},
                                             {"medico", "dra"}});
    ASSERT_TRUE(second.has_value());
    using R = Database::Reprogramacion;
    Json mover = datos;
    mover["paciente_nombre"] = "Beto";
    EXPECT_EQ(db_->reprogramar_turno(*second, mover), R::ocupado);
    mover["hora"] = "11:00";
    mover["motivo"] = "control";
    EXPECT_EQ(db_->reprogramar_turno(*second, mover), R::actualizado); // its own slot
    EXPECT_EQ(db_->get_turno_by_id(*second)["motivo"], "control");
    EXPECT_EQ(db_->reprogramar_turno(*second + 100, mover), R::inexistente);

    db_->cambiar_estado_turno(*first, "cancelado");
    mover["hora"] = "10:00";
    EXPECT_EQ(db_->reprogramar_turno(*second, mover), R::actualizado);
    EXPECT_FALSE(db_->reservar_turno(datos).has_value());
}

TEST_P(Turnos, SimultaneousBookingsOfOneSlotGiveExactlyOneAppointment) {
    db_->init_db();
    constexpr int kThreads = 12;
    std::atomic<int> booked{0};
    std::atomic<int> errors{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            const Json datos = {{"paciente_nombre", "P" + std::to_string(t)},
                                {"fecha", "2024-05-02"},
                                {"hora", "10:00"},
                                {"medico", "dra"}};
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
    EXPECT_EQ(booked.load(), 1);
    EXPECT_EQ(count("turnos"), 1);
}

TEST_P(Turnos, DownloadAuditListsNewestFirstWithThePatientsName) {
    const auto ana = db_->crear_consulta({{"nombre", "Ana"}, {"usuario", "dra"}});
    const auto borrada = db_->crear_consulta({{"nombre", "Beto"}, {"usuario", "dra"}});
    EXPECT_TRUE(db_->registrar_descarga("dra", ana, "Historia Clínica PDF"));
    EXPECT_TRUE(db_->registrar_descarga("drb", borrada, "Historia Clínica PDF"));
    db_->eliminar_consulta(borrada);
    auto lista = db_->get_auditoria_descargas();
    ASSERT_EQ(lista.size(), 2u);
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
        std::snprintf(fecha, sizeof fecha, "2024-05-02 10:%02d:00", i);
        sql("INSERT INTO auditoria_descargas (username, paciente_id, tipo_documento, "
            "fecha_descarga) "
            "VALUES (?, ?, ?, ?)",
            {"u" + std::to_string(i), ana, "PDF", std::string(fecha)});
    }
    lista = db_->get_auditoria_descargas(50);
    ASSERT_EQ(lista.size(), 50u);
    EXPECT_EQ(lista[0]["username"], "u59");
    EXPECT_EQ(lista[49]["username"], "u10");
    EXPECT_EQ(lista[0]["fecha_descarga"], "2024-05-02 10:59:00");
}

OSTREVIA_STORE_BACKENDS(Turnos);

} // namespace
} // namespace ostrevia
