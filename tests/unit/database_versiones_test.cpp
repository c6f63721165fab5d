// The record kept whole, on each backend: every change writes the row as it was, in the same
// unit of work; deleted rows come back under a new id; the access log and its filters.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "clinical/database.hpp"
#include "database_fixture.hpp"

namespace ostrevia {
namespace {

using testing::Json;

// The helpers are public: the tables of cases call them on the fixture.
class Versiones : public testing::StoreTest {
  public:
    Database &store() { return *db_; }
    // Gives the lambdas in the tables of cases a way to reach the fixture's own SQL helper through
    // a Versiones reference.
    void run_sql(const std::string &statement, const db_backend::Params &params) {
        sql(statement, params);
    }
    // `extra` is taken by value, so the name and doctor written here win over any the caller put
    // in it and the caller's object stays as it was. The returned id is what the edits and checks
    // work on.
    long long consulta(const std::string &nombre, const std::string &usuario,
                       Json extra = Json::object()) {
        extra["nombre"] = nombre;
        extra["usuario"] = usuario;
        return db_->crear_consulta(extra);
    }
    long long card(const std::string &nombre, const std::string &usuario,
                   Json extra = Json::object()) {
        extra["nombre"] = nombre;
        extra["usuario"] = usuario;
        return db_->crear_paciente(extra);
    }
    // Sets the date straight in the table, not through a store change, so a test can decide which
    // of a patient's rows is the latest without adding a version to the ones it counts.
    void set_fecha(long long id, const std::string &fecha) {
        sql("UPDATE historia_clinica SET fecha_registro = ? WHERE id = ?", {fecha, id});
    }
    // The version rows as stored, oldest first, `datos` parsed.
    Json versiones() {
        Json out = Json::array();
        // Ordered by row and then by version, so the first test can match entry i with the i-th
        // id: the ids come from rows created one after another.
        for (const auto &r :
             sql("SELECT registro_id, version, accion, datos, usuario, fecha, "
                 "cambio_id FROM historia_clinica_versiones ORDER BY registro_id, version")) {
            Json v = r.to_json();
            // The snapshot is stored as JSON text. Parsing it here lets a test compare single
            // columns, where the raw text would only compare as one string.
            v["datos"] = Json::parse(r["datos"].as_text());
            out.push_back(std::move(v));
        }
        return out;
    }
    // The whole row as the store reads it.
    Json fila(long long id) { return db_->get_consulta_by_id(id); }
};

// Each kind of change copies every row it touches, as it was just before, with the change's
// kind and author; the rows of one change share one change id.
TEST_P(Versiones, EachKindOfChangeKeepsTheRowsAsTheyWere) {
    // One kind of change: `arrange` creates the rows and returns their ids in creation order,
    // `change` makes the single change, and the last two fields are the kind and author expected
    // on every version it leaves.
    struct Case {
        const char *what;
        std::function<std::vector<long long>(Versiones &)> arrange; // the rows the change touches
        std::function<void(Versiones &, const std::vector<long long> &)> change;
        std::string accion, autor;
    };
    const std::vector<Case> cases = {
        {"consultation edit",
         [](Versiones &t) {
             return std::vector<long long>{t.consulta("Ana", "dra", {{"motivo", "tos"}})};
         },
         [](Versiones &t, const std::vector<long long> &ids) {
             // The name goes along even though only the reason changes, because an edit without a
             // name throws IntegrityError.
             EXPECT_TRUE(t.store().actualizar_consulta(
                 ids[0], {{"nombre", "Ana"}, {"motivo", "fiebre"}}, "dra"));
         },
         "edicion", "dra"},
        {"patient edit rewrites every row of the patient",
         [](Versiones &t) {
             // The card and the consultation carry different contacts, 1 and 2, so each snapshot
             // has to hold the values of its own row.
             return std::vector<long long>{t.card("Beto", "dra", {{"contacto", "1"}}),
                                           t.consulta("Beto", "dra", {{"contacto", "2"}})};
         },
         [](Versiones &t, const std::vector<long long> &) {
             // The change finds the patient by name and doctor, not by row id, so the ids are left
             // unused. Both rows must be versioned.
             t.store().actualizar_paciente("Beto", "dra", {{"nombre", "Beto B"}, {"contacto", "3"}},
                                           "dra");
         },
         "edicion", "dra"},
        {"archive",
         [](Versiones &t) {
             return std::vector<long long>{t.consulta("Caro", "dra"), t.consulta("Caro", "dra")};
         },
         [](Versiones &t, const std::vector<long long> &) {
             EXPECT_TRUE(t.store().archivar_paciente("Caro", "dra", "dra"));
         },
         "archivo", "dra"},
        {"study added",
         [](Versiones &t) { return std::vector<long long>{t.consulta("Dani", "dra")}; },
         [](Versiones &t, const std::vector<long long> &ids) {
             EXPECT_EQ(t.store().agregar_estudio(ids[0], "1_a.pdf", "dra"), "1_a.pdf");
         },
         "estudios", "dra"},
        {"study removed, author left to the owner",
         [](Versiones &t) {
             const auto id = t.consulta("Eva", "dra");
             // The two studies are written with plain SQL because agregar_estudio would leave a
             // version of its own, and the count after the change would no longer be one per row.
             t.run_sql("UPDATE historia_clinica SET estudios_path = 'x.pdf,y.pdf' WHERE id = ?",
                       {id});
             return std::vector<long long>{id};
         },
         [](Versiones &t, const std::vector<long long> &ids) {
             // With no author passed, the version must name the row's own doctor, "dra". The call
             // returns the list that is left: "x.pdf,y.pdf" without "x.pdf" gives "y.pdf".
             EXPECT_EQ(t.store().quitar_estudio(ids[0], "x.pdf"), "y.pdf");
         },
         "estudios", "dra"},
        {"study list replaced",
         [](Versiones &t) { return std::vector<long long>{t.consulta("Fede", "dra")}; },
         [](Versiones &t, const std::vector<long long> &ids) {
             // The author differs here from the doctor who owns the row, which shows that the
             // version records who made the change and not whose patient it is.
             EXPECT_TRUE(t.store().actualizar_estudios(ids[0], "z.pdf", "otro"));
         },
         "estudios", "otro"},
        {"consultation deleted",
         [](Versiones &t) {
             return std::vector<long long>{t.consulta("Gabi", "dra", {{"diagnostico", "gripe"}})};
         },
         [](Versiones &t, const std::vector<long long> &ids) {
             EXPECT_TRUE(t.store().eliminar_consulta(ids[0], "dra"));
         },
         "eliminacion", "dra"},
        {"patient deleted",
         [](Versiones &t) {
             return std::vector<long long>{t.card("Hugo", "dra"), t.consulta("Hugo", "dra")};
         },
         [](Versiones &t, const std::vector<long long> &) {
             // Two rows go: the card and the consultation. Each leaves its own version under the
             // one change id.
             EXPECT_EQ(t.store().eliminar_paciente("Hugo", "dra", "dra").filas, 2);
         },
         "eliminacion", "dra"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the versions of the earlier cases, so the size check sees this case alone. The
        // clinical rows of those cases stay, which is why each case uses a patient name of its
        // own.
        sql("DELETE FROM historia_clinica_versiones");
        const auto ids = c.arrange(*this);
        std::vector<Json> antes;
        for (const auto id : ids)
            antes.push_back(fila(id));
        // Has to run after the rows were read into `antes`: the versions must match the state
        // before the change, which can no longer be read from the table afterwards.
        c.change(*this, ids);
        const Json v = versiones();
        // Stops the test on a mismatch, because the loop below indexes `v` with the positions of
        // `ids`.
        ASSERT_EQ(v.size(), ids.size());
        std::set<std::string> cambios;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(v[i]["registro_id"], ids[i]);
            // Versions are numbered per row, not per change: when one change touches two fresh
            // rows, both get version 1.
            EXPECT_EQ(v[i]["version"], 1);
            EXPECT_EQ(v[i]["accion"], c.accion);
            EXPECT_EQ(v[i]["usuario"], c.autor);
            // 19 characters is the length of a date and time to the second, as in "2024-01-01
            // 10:00:00".
            EXPECT_EQ(v[i]["fecha"].get<std::string>().size(), 19u);
            // The whole row as it was, column by column.
            for (const auto &[k, valor] : antes[i].items())
                EXPECT_EQ(v[i]["datos"][k], valor) << k;
            cambios.insert(v[i]["cambio_id"].get<std::string>());
        }
        // A set keeps one copy of equal ids, so a size of 1 means that all the rows of the change
        // share the same one.
        EXPECT_EQ(cambios.size(), 1u);
        EXPECT_FALSE(cambios.begin()->empty());
    }
}

TEST_P(Versiones, AChangeThatFailsOrFindsNothingLeavesNoVersion) {
    const auto id = consulta("Ana", "dra", {{"motivo", "tos"}});
    // Without a name the edit fails: neither the row nor the versions change.
    EXPECT_THROW(db_->actualizar_consulta(id, {{"motivo", "x"}}, "dra"),
                 db_backend::IntegrityError);
    EXPECT_EQ(fila(id)["motivo"], "tos");
    EXPECT_EQ(count("historia_clinica_versiones"), 0);
    // The table holds a single row, so id + 100 matches nothing. The store answers false instead
    // of throwing.
    EXPECT_FALSE(db_->actualizar_consulta(id + 100, {{"nombre", "X"}}, "dra"));
    EXPECT_FALSE(db_->eliminar_consulta(id + 100, "dra"));
    // The result is optional, so a missing row can be told from a row whose list has become empty.
    EXPECT_FALSE(db_->quitar_estudio(id + 100, "a.pdf", "dra").has_value());
    EXPECT_FALSE(db_->archivar_paciente("Nadie", "dra", "dra"));
    EXPECT_EQ(count("historia_clinica_versiones"), 0);
}

TEST_P(Versiones, HistoryListsTheChangedFieldsAgainstTheNextVersion) {
    // Three changes follow, each leaving the row as it was before. What a change did is therefore
    // the difference between its version and the next one, and for the last change the difference
    // from the current row.
    const auto id = consulta("Ana", "dra", {{"motivo", "tos"}, {"diagnostico", "gripe"}});
    // The diagnosis is sent again with the same value. It must not show up among the changes of
    // version 1, which list only the reason.
    ASSERT_TRUE(db_->actualizar_consulta(
        id, {{"nombre", "Ana"}, {"motivo", "tos seca"}, {"diagnostico", "gripe"}}, "dra"));
    ASSERT_TRUE(db_->agregar_estudio(id, "1_a.pdf", "dra"));
    ASSERT_TRUE(db_->actualizar_consulta(
        id, {{"nombre", "Ana"}, {"motivo", "tos seca"}, {"diagnostico", "bronquitis"}}, "drx"));
    const Json h = db_->get_versiones(id);
    ASSERT_EQ(h.size(), 3u);
    // Newest first: h[0] is version 3, whose snapshot still says "gripe". The "bronquitis" it is
    // compared with exists only in the current row.
    EXPECT_EQ(h[0]["version"], 3);
    EXPECT_EQ(h[0]["usuario"], "drx");
    EXPECT_EQ(h[0]["cambios"], Json::parse(R"([{"campo":"diagnostico","antes":"gripe",
                                                "despues":"bronquitis"}])"));
    EXPECT_EQ(h[1]["accion"], "estudios");
    EXPECT_EQ(h[1]["cambios"],
              Json::parse(R"([{"campo":"estudios_path","antes":"","despues":"1_a.pdf"}])"));
    EXPECT_EQ(h[2]["version"], 1);
    EXPECT_EQ(h[2]["cambios"],
              Json::parse(R"([{"campo":"motivo","antes":"tos","despues":"tos seca"}])"));
    // No row has this id, and the answer is an empty list rather than an error.
    EXPECT_TRUE(db_->get_versiones(id + 1).empty());
}

TEST_P(Versiones, PatientHistoryShowsOneEntryPerChangeOfThePersonalData) {
    const auto c = card("Ana", "dra", {{"contacto", "111"}});
    const auto v = consulta("Ana", "dra", {{"contacto", "222"}, {"motivo", "tos"}});
    // Fixed dates make the consultation the later of the two rows. Both are created moments apart,
    // so their own dates could not be relied on to order them.
    set_fecha(c, "2024-01-01 10:00:00");
    set_fecha(v, "2024-02-01 10:00:00");
    // Another doctor's patient with the same name. The rename below must leave this row alone, so
    // its history stays empty.
    consulta("Ana", "drb", {{"contacto", "999"}});
    // Rewrites both the card and the consultation, which leaves two versions under one change id.
    // The history must still show a single entry.
    db_->actualizar_paciente("Ana", "dra", {{"nombre", "Ana Pérez"}, {"contacto", "333"}}, "dra");
    // A clinical change is no change of the personal data.
    db_->actualizar_consulta(
        v, {{"nombre", "Ana Pérez"}, {"contacto", "333"}, {"motivo", "fiebre"}}, "dra");
    // Asked for under the new name, yet the entry from before the rename has to be found.
    const Json h = db_->get_historial_paciente("Ana Pérez", "dra");
    ASSERT_EQ(h.size(), 1u) << h.dump();
    EXPECT_EQ(h[0]["usuario"], "dra");
    // Read on the latest row of the change: the consultation's contact, not the card's.
    EXPECT_EQ(h[0]["cambios"], Json::parse(R"([{"campo":"nombre","antes":"Ana",
        "despues":"Ana Pérez"},{"campo":"contacto","antes":"222","despues":"333"}])"));
    EXPECT_TRUE(db_->get_historial_paciente("Ana", "drb").empty());
}

TEST_P(Versiones, ADeletedConsultationComesBackWithItsTextsAndStudiesUnderANewId) {
    // Markup, accents and a line break, to check that the texts survive the trip into the JSON
    // snapshot and back unchanged.
    const Json textos = {{"motivo", "dolor <agudo>"},
                         {"diagnostico", "migraña"},
                         {"plan_tratamiento", "reposo\nhidratación"},
                         {"nro_id", "30111222"}};
    // A second consultation that is never deleted. It keeps the patient present, and it must still
    // be there once the other one has been restored.
    const auto otra = consulta("Ana", "dra");
    const auto id = consulta("Ana", "dra", textos);
    ASSERT_TRUE(db_->agregar_estudio(id, "5_a.pdf", "dra"));
    // Read after the study was added and before the deletion, so the comparison further down
    // covers the study list and the original date too.
    const Json antes = fila(id);
    ASSERT_TRUE(db_->eliminar_consulta(id, "dra"));
    EXPECT_TRUE(fila(id).is_null());

    const Json eliminados = db_->listar_eliminados();
    ASSERT_EQ(eliminados.size(), 1u);
    const Json &e = eliminados[0];
    EXPECT_EQ(e["registro_id"], id);
    EXPECT_EQ(e["paciente"], "Ana");
    EXPECT_EQ(e["medico"], "dra");
    EXPECT_EQ(e["eliminado_por"], "dra");
    EXPECT_EQ(e["fecha_consulta"], antes["fecha_registro"]);
    EXPECT_EQ(e["es_solo_paciente"], false);
    // Who deleted what and when; never the clinical texts.
    EXPECT_EQ(e.dump().find("migraña"), std::string::npos);

    // Takes the id of the version, not `registro_id`, which is the id the deleted row had.
    const auto r = db_->restaurar_registro(e["id"].get<long long>(), "admin@x");
    ASSERT_EQ(r.estado, Database::Restauracion::Estado::restaurado);
    // The deleted row had the highest id of the table, so a numbering that continued from the
    // highest remaining row would hand the same id out again. The new one must be greater.
    EXPECT_GT(r.nuevo_id, id);
    EXPECT_EQ(r.estudios_path, "5_a.pdf");
    const Json despues = fila(r.nuevo_id);
    for (const auto &[k, v] : antes.items()) {
        if (k != "id") {
            EXPECT_EQ(despues[k], v) << k;
        }
    }
    EXPECT_TRUE(db_->listar_eliminados().empty());
    // The restore is recorded, and a second one finds it done.
    EXPECT_EQ(sql("SELECT usuario FROM historia_clinica_versiones WHERE registro_id = ? AND "
                  "accion = 'restauracion'",
                  {id})
                  .at(0)[0]
                  .as_text(),
              "admin@x");
    // Asking again creates no second copy: the patient ends with two consultations, the untouched
    // one and the restored one.
    EXPECT_EQ(db_->restaurar_registro(e["id"].get<long long>(), "admin@x").estado,
              Database::Restauracion::Estado::ya_restaurado);
    EXPECT_EQ(db_->get_consultas_paciente("Ana", "dra").size(), 2u);
    // Only a deletion's version can be restored.
    const auto edicion = sql("SELECT id FROM historia_clinica_versiones WHERE accion = 'estudios'");
    // This version exists but belongs to the added study, so it gets the same answer as an id that
    // was never used.
    EXPECT_EQ(db_->restaurar_registro(edicion.at(0)[0].as_int(), "admin@x").estado,
              Database::Restauracion::Estado::inexistente);
    EXPECT_EQ(db_->restaurar_registro(99999, "admin@x").estado,
              Database::Restauracion::Estado::inexistente);
    EXPECT_TRUE(fila(otra).is_object());
}

// The doctor's patient of that name is someone else now: the restore would silently join that
// person's record, so it is refused; the same patient, still there under that name, gets it back.
TEST_P(Versiones, RestoreIsRefusedWhenThePatientsNameWentToSomeoneElse) {
    // `after_delete` is what happens to the patient between the deletion and the restore;
    // `refused` says whether the restore must then be turned down.
    struct Case {
        const char *what;
        std::function<void(Versiones &)> after_delete;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"the patient is still there", [](Versiones &) {}, false},
        {"renamed, then the name given to a new patient",
         [](Versiones &t) {
             // The remaining card, with document 1, moves to "Ana Gómez", and a new "Ana" without
             // a document takes the name.
             t.store().actualizar_paciente("Ana", "dra", {{"nombre", "Ana Gómez"}}, "dra");
             t.card("Ana", "dra");
         },
         true},
        {"another document number now",
         [](Versiones &t) {
             // The name stays but the document goes from 1 to 999, while the deleted row still
             // says 1. That alone is enough for a refusal.
             t.store().actualizar_paciente("Ana", "dra", {{"nombre", "Ana"}, {"nro_id", "999"}},
                                           "dra");
         },
         true},
        {"the same person back under the same document",
         [](Versiones &t) {
             t.store().actualizar_paciente("Ana", "dra", {{"nombre", "Ana Gómez"}, {"nro_id", "1"}},
                                           "dra");
             // The name is held by a new card, but its document is the 1 of the deleted row, so it
             // counts as the same person.
             t.card("Ana", "dra", {{"nro_id", "1"}});
         },
         false},
        {"a name nobody holds now",
         [](Versiones &t) {
             t.store().actualizar_paciente("Ana", "dra", {{"nombre", "Otra"}}, "dra");
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both tables are emptied so that each case has exactly one deletion version, the one
        // taken with at(0) below.
        sql("DELETE FROM historia_clinica");
        sql("DELETE FROM historia_clinica_versiones");
        const auto primera = card("Ana", "dra", {{"nro_id", "1"}});
        set_fecha(primera, "2020-01-01 10:00:00");
        const auto id = consulta("Ana", "dra", {{"nro_id", "1"}, {"motivo", "control"}});
        set_fecha(id, "2020-02-01 10:00:00");
        // Only the consultation is deleted. The card stays, so the cases start with "Ana" still
        // present under document 1.
        ASSERT_TRUE(db_->eliminar_consulta(id, "dra"));
        c.after_delete(*this);
        const long long version =
            sql("SELECT id FROM historia_clinica_versiones WHERE accion = 'eliminacion'")
                .at(0)[0]
                .as_int();
        // Counted after the case's own changes, so a card added there is not mistaken for the
        // restored row.
        const long long filas = count("historia_clinica");
        const auto r = db_->restaurar_registro(version, "admin@x");
        EXPECT_EQ(r.paciente, "Ana");
        EXPECT_EQ(r.estado == Database::Restauracion::Estado::nombre_ocupado, c.refused);
        // A refusal must add no row, and the deletion stays listed. A restore adds exactly one row
        // and takes the deletion off the list.
        EXPECT_EQ(count("historia_clinica"), filas + (c.refused ? 0 : 1));
        EXPECT_EQ(db_->listar_eliminados().size(), c.refused ? 1u : 0u);
    }
}

// Simultaneous changes of one row each get a version number of their own.
TEST_P(Versiones, SimultaneousEditsNumberTheirVersionsWithoutGaps) {
    const auto id = consulta("Ana", "dra");
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        // `i` is captured by value because the loop goes on changing it while the threads run. The
        // rest can be captured by reference, since the threads are joined before the test ends.
        threads.emplace_back([&, i] {
            db_->actualizar_consulta(id, {{"nombre", "Ana"}, {"motivo", std::to_string(i)}}, "dra");
        });
    }
    for (auto &t : threads)
        t.join();
    std::vector<long long> numeros;
    for (const auto &r : sql("SELECT version FROM historia_clinica_versiones WHERE registro_id = ? "
                             "ORDER BY version",
                             {id})) {
        numeros.push_back(r[0].as_int());
    }
    // The exact sequence catches every failure at once: two edits sharing a number, a skipped
    // number, or an edit that was lost, whose result the threads do not check.
    EXPECT_EQ(numeros, (std::vector<long long>{1, 2, 3, 4, 5, 6}));
}

TEST_P(Versiones, AccessLogFiltersByUserPatientAndDayNewestFirst) {
    struct Fila {
        const char *usuario, *accion, *paciente, *medico, *fecha;
    };
    // The times 23:59:59 on the 4th and 00:00:00 on the 5th sit on either side of midnight, to
    // test the limits of the day filter.
    for (const Fila &f : std::vector<Fila>{
             {"dra", "paciente", "Ana", "dra", "2024-03-01 09:00:00"},
             {"dra", "consulta", "Ana", "dra", "2024-03-02 09:00:00"},
             {"drb", "paciente", "Ana", "drb", "2024-03-03 09:00:00"},
             {"drb", "paciente", "Beto", "drb", "2024-03-04 23:59:59"},
             {"dra", "pdf_consulta", "Ana", "dra", "2024-03-05 00:00:00"},
         }) {
        sql("INSERT INTO auditoria_accesos (usuario, accion, paciente_nombre, medico, fecha) "
            "VALUES (?, ?, ?, ?, ?)",
            {f.usuario, f.accion, f.paciente, f.medico, f.fecha});
    }
    // The one entry written through the store: it is dated now, so it is newer than the five
    // above, and it carries the row id 7.
    db_->registrar_acceso("dra", "consulta", "Ana", "dra", 7);
    // Reduces the rows to their days, keeping their order, so one comparison checks both what was
    // found and how it was sorted.
    auto fechas = [](const Json &rows) {
        std::vector<std::string> out;
        for (const auto &r : rows)
            out.push_back(r["fecha"].get<std::string>().substr(0, 10));
        return out;
    };
    using Filtro = Database::FiltroAccesos;
    struct Case {
        // Filled in as user, patient, first day, last day; an empty field sets no limit. Both days
        // are included: from the 4th to the 4th finds the entry of 23:59:59 and leaves out the one
        // of midnight on the 5th.
        Filtro filtro;
        std::vector<std::string> esperado;
    };
    const std::vector<Case> cases = {
        {{"drb", "", "", ""}, {"2024-03-04", "2024-03-03"}},
        {{"", "Beto", "", ""}, {"2024-03-04"}},
        {{"dra", "Ana", "2024-03-02", "2024-03-05"}, {"2024-03-05", "2024-03-02"}},
        {{"", "", "2024-03-04", "2024-03-04"}, {"2024-03-04"}},
        {{"", "", "", "2024-03-01"}, {"2024-03-01"}},
        {{"nadie", "", "", ""}, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fechas(db_->listar_accesos(c.filtro)), c.esperado) << c.filtro.usuario;
    // Pages of the newest first; the columns of the export.
    const Json todas = db_->listar_accesos({});
    // The five inserted rows and the one from registrar_acceso.
    ASSERT_EQ(todas.size(), 6u);
    EXPECT_EQ(todas[0]["registro_id"], 7);
    EXPECT_EQ(todas[0]["accion"], "consulta");
    // Two rows after skipping one: today's entry is passed over, then come the 5th and the 4th.
    EXPECT_EQ(fechas(db_->listar_accesos({}, 2, 1)),
              (std::vector<std::string>{"2024-03-05", "2024-03-04"}));
    // Compares the order of the columns as well as their names. The expected order is not
    // alphabetical, so the JSON type has to keep the order of insertion.
    std::vector<std::string> keys;
    for (const auto &[k, _] : todas[0].items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"fecha", "usuario", "accion", "paciente_nombre",
                                              "medico", "registro_id"}));
    // A doctor's patient: every reader of that doctor's patient, never the other doctor's Ana.
    const Json ana = db_->accesos_paciente("Ana", "dra", 2);
    // Four entries match this doctor's Ana: the 1st, 2nd and 5th of March and today's. The limit
    // of 2 keeps the two newest.
    ASSERT_EQ(ana.size(), 2u);
    EXPECT_EQ(ana[0]["registro_id"], 7);
    EXPECT_EQ(fechas(ana)[1], "2024-03-05");
    EXPECT_EQ(db_->accesos_paciente("Ana", "drb").size(), 1u);
}

// The TEST_P cases run only once the suite is instantiated with its parameters.
OSTREVIA_STORE_BACKENDS(Versiones);

} // namespace
} // namespace ostrevia
