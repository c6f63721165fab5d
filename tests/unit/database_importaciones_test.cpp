// The import's side of the clinical store on SQLite and PostgreSQL: batches written whole with
// their counts, updates versioned, appointments through the booking check, undo of untouched
// rows only, and the count of new patients that leaves imports out.

#include "database_fixture.hpp"
#include "support/servers.hpp"

namespace ostrevia::testing {
namespace {

class DatabaseImportacionesTest : public StoreTest {
  protected:
    // Registers an import still in vista_previa. The total of 3 is fixed and does not follow the
    // rows a test later writes, so no test compares it; datos is nested JSON that must come back
    // with its structure.
    void nueva(const std::string &id, const std::string &tipo = "pacientes") {
        db_->crear_importacion({{"id", id},
                                {"tipo", tipo},
                                {"usuario", "ana"},
                                {"medico", "ana"},
                                {"clinica_id", "default"},
                                {"estado", "vista_previa"},
                                {"archivo", id + ".csv"},
                                {"datos", {{"columnas", {"nombre"}}}},
                                {"total", 3}});
    }
    // A row that creates a patient: true marks it as new and the name of an existing patient stays
    // empty, where an update has false and that name. An empty fecha_alta means the row brings no
    // first date.
    static Database::FilaPaciente crear(long long linea, const std::string &nombre,
                                        const std::string &fecha_alta = "") {
        return {linea,
                true,
                "",
                {{"nombre", nombre}, {"usuario", "ana"}, {"contacto", "1"}},
                fecha_alta};
    }
};

TEST_P(DatabaseImportacionesTest, BatchesWriteTheirRowsAndCounts) {
    nueva("i1");
    EXPECT_EQ(db_->get_importacion("i1")["datos"]["columnas"][0], "nombre");
    EXPECT_TRUE(db_->get_importacion("otra").is_null());
    ASSERT_TRUE(db_->tomar_importacion("i1"));
    EXPECT_FALSE(db_->tomar_importacion("i1")) << "a second confirmation takes nothing";
    db_->crear_paciente({{"nombre", "Existente"}, {"usuario", "ana"}, {"email", "e@x"}});
    Database::FilaPaciente actualizar{
        3,
        false,
        "Existente",
        {{"nombre", "Existente"}, {"usuario", "ana"}, {"email", "e@x"}, {"contacto", "99"}},
        ""};
    // The counts begin with processed, created and updated, and they are totals for the import so
    // far, not for this batch: the second batch below adds two rows and passes 4.
    db_->escribir_lote_pacientes("i1", "ana", {crear(2, "Nuevo", "2019-05-06"), actualizar},
                                 {2, 1, 1, 0, 0});
    const auto r = db_->get_importacion("i1");
    EXPECT_EQ(r["procesadas"], 2);
    EXPECT_EQ(r["creados"], 1);
    EXPECT_EQ(r["actualizados"], 1);
    // A first date without a time is stored as midnight of that day.
    EXPECT_EQ(db_->get_paciente_info("Nuevo", "ana")["fecha_registro"], "2019-05-06 00:00:00");
    EXPECT_EQ(db_->get_paciente_info("Existente", "ana")["contacto"], "99");
    // One version for two rows: the update saved one, the creations none.
    EXPECT_EQ(count("historia_clinica_versiones"), 1);
    EXPECT_EQ(count("importacion_filas"), 2);

    // A batch that fails leaves nothing of itself: no patient, no row, no count.
    Database::FilaPaciente sin_nombre{4, true, "", {{"usuario", "ana"}}, ""};
    // Otro stands before the row without a name, so a store writing row by row outside a
    // transaction would leave it behind.
    EXPECT_ANY_THROW(
        db_->escribir_lote_pacientes("i1", "ana", {crear(5, "Otro"), sin_nombre}, {4, 3, 1, 0, 0}));
    EXPECT_TRUE(db_->get_paciente_info("Otro", "ana").is_null());
    EXPECT_EQ(db_->get_importacion("i1")["procesadas"], 2);
    EXPECT_EQ(count("importacion_filas"), 2);
    EXPECT_EQ(db_->pacientes_del_medico(std::string("ana")).size(), 2u);
    EXPECT_EQ(db_->pacientes_del_medico(std::nullopt).size(), 2u);
}

TEST_P(DatabaseImportacionesTest, AppointmentsTakeOnlyFreeSlots) {
    nueva("t1", "turnos");
    // Doctor and date are fixed, so hora alone decides whether two appointments clash.
    auto turno = [](long long linea, const std::string &paciente, const std::string &hora) {
        return Database::FilaTurno{linea,
                                   {{"paciente_nombre", paciente},
                                    {"fecha", "2030-01-02"},
                                    {"hora", hora},
                                    {"medico", "ana"},
                                    {"estado", "pendiente"},
                                    {"created_by", "sec"}}};
    };
    Database::AvanceImportacion avance;
    // avance goes in at zero and comes back filled, and the result holds one flag per row in
    // order. Row 3 asks for 09:00, which row 2 of the same batch has just taken, so the check has
    // to see earlier rows of its own batch.
    const auto reservados = db_->escribir_lote_turnos(
        "t1", {turno(2, "A", "09:00"), turno(3, "B", "09:00"), turno(4, "C", "10:00")}, avance);
    EXPECT_EQ(reservados, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(avance.creados, 2);
    EXPECT_EQ(avance.rechazados, 1);
    EXPECT_EQ(db_->get_importacion("t1")["rechazados"], 1);
    EXPECT_EQ(count("turnos"), 2);
    // Undo removes the appointments still as booked.
    const auto turnos = db_->get_turnos();
    // Either of the two booked appointments serves here: the confirmed one is no longer as booked,
    // so undo keeps it and removes the other.
    db_->cambiar_estado_turno(turnos[0]["id"].get<long long>(), "confirmado");
    const auto d = db_->deshacer_importacion("t1", "sec");
    EXPECT_EQ(d.turnos, 1);
    EXPECT_EQ(d.turnos_conservados, 1);
    EXPECT_EQ(count("turnos"), 1);
}

TEST_P(DatabaseImportacionesTest, UndoKeepsTouchedPatientsAndNewPatientsLeaveImportsOut) {
    nueva("i1");
    db_->escribir_lote_pacientes("i1", "ana",
                                 {crear(2, "Uno"), crear(3, "Dos"), crear(4, "Tres", "2019-05-06")},
                                 {3, 3, 0, 0, 0});
    db_->crear_paciente({{"nombre", "A mano"}, {"usuario", "ana"}});
    // The day comes from the stored row, not from the test's clock, so the range holds it even
    // around midnight. For 2030-05-17, the first eight characters and 01 give 2030-05-01 as the
    // start.
    const std::string hoy = sql("SELECT SUBSTR(fecha_registro, 1, 10) FROM historia_clinica "
                                "WHERE nombre = 'A mano'")[0][0]
                                .as_text();
    // Only the patient typed in counts as new this month; the one with its real first date
    // counts then.
    EXPECT_EQ(db_->contar_pacientes_nuevos("ana", hoy.substr(0, 8) + "01", hoy), 1);
    EXPECT_EQ(db_->contar_pacientes_nuevos("ana", "2019-05-01", "2019-05-31"), 1);

    // The edit makes Dos a touched patient, so undo removes Uno and Tres and keeps this one.
    db_->actualizar_paciente("Dos", "ana", {{"nombre", "Dos"}, {"contacto", "2"}}, "ana");
    const auto d = db_->deshacer_importacion("i1", "ana");
    EXPECT_EQ(d.pacientes, 2);
    EXPECT_EQ(d.pacientes_conservados, 1);
    EXPECT_TRUE(db_->get_paciente_info("Uno", "ana").is_null());
    EXPECT_TRUE(db_->get_paciente_info("Dos", "ana").is_object());
    // The import's own row stays, marked in deshecha, and the two removed patients can still be
    // listed as deleted.
    EXPECT_FALSE(db_->get_importacion("i1")["deshecha"].is_null());
    EXPECT_EQ(db_->listar_eliminados().size(), 2u);
}

TEST_P(DatabaseImportacionesTest, UnconfirmedImportsExpire) {
    nueva("vieja");
    nueva("confirmada");
    ASSERT_TRUE(db_->tomar_importacion("confirmada"));
    EXPECT_EQ(db_->eliminar_importaciones_vencidas("2000-01-01 00:00:00").size(), 0u);
    // This limit lies after both imports, so being confirmed is what spares the second one. The
    // result holds archivo values, not ids.
    EXPECT_EQ(db_->eliminar_importaciones_vencidas("9999-01-01 00:00:00"),
              (std::vector<std::string>{"vieja.csv"}));
    EXPECT_TRUE(db_->get_importacion("vieja").is_null());
    EXPECT_FALSE(db_->get_importacion("confirmada").is_null());
}

OSTREVIA_STORE_BACKENDS(DatabaseImportacionesTest);

} // namespace
} // namespace ostrevia::testing
