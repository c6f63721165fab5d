/*
 * Checks how the store keeps patients and their consultations as rows of one table,
 * historia_clinica, where es_solo_paciente is 1 for a patient's card and 0 for a consultation. A
 * patient is the group of rows with the same name and doctor (usuario), and the newest row, by
 * fecha_registro and then by id, supplies the data and the state shown. The tests insert through
 * card and consulta, set exact times where the order matters, and read back through the listings,
 * the search and the single reads. Edits, renames, archiving and deletions are checked against
 * another doctor's rows, which must stay as they were. The last test has eight threads change the
 * study list of one row.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "clinical/database.hpp"
#include "database_fixture.hpp"

namespace ostrevia {
namespace {

using testing::Json;

class Pacientes : public testing::StoreTest {
  protected:
    // Stores a patient's card and returns the id of its row. The name and the doctor are written
    // after the other fields, so they replace the same keys in extra; these two are the fields
    // that the store requires.
    long long card(const std::string &nombre, const std::string &usuario,
                   Json extra = Json::object()) {
        extra["nombre"] = nombre;
        extra["usuario"] = usuario;
        return db_->crear_paciente(extra);
    }
    // The same for a consultation. It needs no card first: a consultation alone is enough for the
    // patient to be listed.
    long long consulta(const std::string &nombre, const std::string &usuario,
                       Json extra = Json::object()) {
        extra["nombre"] = nombre;
        extra["usuario"] = usuario;
        return db_->crear_consulta(extra);
    }
    // Rows made within one test get nearly the same time, so a test that depends on which row is
    // newest writes the times itself, past the store's methods. The text must keep the form
    // 2024-01-01 09:00:00, in which text order is also time order.
    void set_fecha(long long id, const std::string &fecha) {
        sql("UPDATE historia_clinica SET fecha_registro = ? WHERE id = ?", {fecha, id});
    }
    // Keeps the order of the rows, so comparing the result checks the sorting too. A row with a
    // null name throws here.
    static std::vector<std::string> names(const Json &rows) {
        std::vector<std::string> out;
        for (const auto &r : rows)
            out.push_back(r["nombre"].get<std::string>());
        return out;
    }
};

TEST_P(Pacientes, ListingShowsEachPatientOnceThroughTheLatestRow) {
    // The row with the greatest id, v2, gets a time between the other two. The listing must
    // therefore show 222 from v1, dated March, and not 333 from the row inserted last.
    const auto c = card("Ana Díaz", "dra", {{"contacto", "111"}, {"nro_id", "1"}});
    const auto v1 = consulta("Ana Díaz", "dra", {{"contacto", "222"}, {"nro_id", "2"}});
    const auto v2 = consulta("Ana Díaz", "dra", {{"contacto", "333"}, {"nro_id", "3"}});
    set_fecha(c, "2024-01-01 09:00:00");
    set_fecha(v1, "2024-03-01 09:00:00");
    set_fecha(v2, "2024-02-01 09:00:00");
    card("Bruno", "dra");

    auto lista = db_->get_all_pacientes("dra");
    ASSERT_EQ(names(lista), (std::vector<std::string>{"Ana Díaz", "Bruno"}));
    EXPECT_EQ(lista[0]["contacto"], "222");
    EXPECT_EQ(lista[0]["ultima_consulta"], "2024-03-01 09:00:00");
    // The order of the keys is part of what is checked, and it is not alphabetical, so the rows
    // have to be JSON objects that keep the order of insertion.
    std::vector<std::string> keys;
    for (const auto &[k, v] : lista[0].items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"nombre", "nro_id", "fecha_nac", "sexo", "contacto",
                                              "email", "direccion", "contacto_familiar",
                                              "num_afiliado", "ultima_consulta"}));

    // Equal times: the greater id wins, in the listing, the search and the patient's data.
    set_fecha(v2, "2024-03-01 09:00:00");
    lista = db_->get_all_pacientes("dra");
    EXPECT_EQ(lista[0]["contacto"], "333");
    EXPECT_EQ(db_->search_pacientes("Ana", "dra")[0]["nro_id"], "3");
    EXPECT_EQ(db_->get_paciente_info("Ana Díaz", "dra")["id"], v2);

    // A doctor's listing without a username is empty.
    EXPECT_TRUE(db_->get_all_pacientes().empty());
    EXPECT_TRUE(db_->search_pacientes("Ana").empty());
}

TEST_P(Pacientes, ArchivedPatientsLeaveTheActiveListAndANewConsultationBringsThemBack) {
    card("Ana", "dra");
    consulta("Ana", "dra");
    card("Bruno", "dra");
    // Archiving under a doctor who has no such patient reports false and changes nothing.
    EXPECT_FALSE(db_->archivar_paciente("Ana", "otro"));
    EXPECT_EQ(names(db_->get_all_pacientes("dra")), (std::vector<std::string>{"Ana", "Bruno"}));
    EXPECT_TRUE(db_->archivar_paciente("Ana", "dra"));
    EXPECT_EQ(names(db_->get_all_pacientes("dra")), std::vector<std::string>{"Bruno"});
    // The second argument asks for the patients of all doctors and the third picks the state;
    // archived rows carry exportado.
    EXPECT_EQ(names(db_->get_all_pacientes("dra", false, "exportado")),
              std::vector<std::string>{"Ana"});
    EXPECT_TRUE(db_->search_pacientes("An", "dra").empty());
    EXPECT_EQ(names(db_->search_pacientes("An", "dra", false, "exportado")),
              std::vector<std::string>{"Ana"});

    const auto nueva = consulta("Ana", "dra");
    set_fecha(nueva, "2999-01-01 00:00:00"); // strictly newest, whatever the clock says
    // The state of the latest row decides which list a patient is in. Ana's two older rows are
    // still exportado, but her new consultation is activo, so she leaves the archived list without
    // those rows being changed.
    EXPECT_EQ(names(db_->get_all_pacientes("dra")), (std::vector<std::string>{"Ana", "Bruno"}));
    EXPECT_TRUE(db_->get_all_pacientes("dra", false, "exportado").empty());
    // Archived consultations still count as the patient's consultations; cards never do.
    const auto consultas = db_->get_consultas_paciente("Ana", "dra");
    ASSERT_EQ(consultas.size(), 2u);
    // Consultations come newest first, so the archived one is at index 1 in the full read below.
    // This short read gives four fields for each.
    EXPECT_EQ(consultas[0]["id"], nueva);
    EXPECT_EQ(consultas[0].size(), 4u);
    EXPECT_EQ(db_->get_consultas_completas_paciente("Ana", "dra")[1]["estado"], "exportado");
}

TEST_P(Pacientes, TwoDoctorsWithAPatientOfTheSameName) {
    const auto a = card("Ana", "dra", {{"contacto", "de dra"}});
    const auto b = card("Ana", "drb", {{"contacto", "de drb"}});
    set_fecha(a, "2024-01-01 10:00:00");
    set_fecha(b, "2024-01-02 10:00:00");
    EXPECT_EQ(db_->get_all_pacientes("dra")[0]["contacto"], "de dra");
    EXPECT_EQ(db_->get_all_pacientes("drb")[0]["contacto"], "de drb");
    // Across all doctors one name gives one entry, even when two doctors each have such a patient.
    // The row of drb is a day newer, so its data is shown.
    const auto admin = db_->get_all_pacientes(std::nullopt, true);
    ASSERT_EQ(admin.size(), 1u);
    EXPECT_EQ(admin[0]["contacto"], "de drb");
    EXPECT_EQ(db_->search_pacientes("Ana", std::nullopt, true).size(), 1u);
    // Without a username the patient's latest row is taken over all doctors.
    EXPECT_EQ(db_->get_paciente_info("Ana")["usuario"], "drb");
    EXPECT_EQ(db_->get_paciente_info("Ana", "dra")["usuario"], "dra");
    EXPECT_TRUE(db_->get_paciente_info("Nadie", "dra").is_null());

    // Archiving one doctor's patient hides nobody else's.
    EXPECT_TRUE(db_->archivar_paciente("Ana", "drb"));
    EXPECT_EQ(db_->get_all_pacientes("dra").size(), 1u);
    // In the view of all doctors the newest Ana is now the archived row of drb, so the name drops
    // out there although dra still lists her.
    EXPECT_TRUE(db_->get_all_pacientes(std::nullopt, true).empty());
}

// The long lists' two reads: a page's first rows (a limit in name order, still one row per
// patient through the latest row) and the whole list with only the shown and searched fields.
TEST_P(Pacientes, FirstRowsAndTheShortListAgreeWithTheFullListing) {
    // Carla gets her older row first and her card second, so the listings have to take nuevo and
    // leave viejo.
    const auto vieja = consulta("Carla", "dra", {{"nro_id", "viejo"}});
    set_fecha(vieja, "2001-01-01 00:00:00");
    card("Carla", "dra", {{"nro_id", "nuevo"}, {"email", "c@x.test"}, {"direccion", "Calle 1"}});
    card("Ana", "dra");
    card("Bruno", "dra");
    card("Dario", "dra");
    card("Aaron", "drb");
    card("Beatriz", "dra");
    ASSERT_TRUE(db_->archivar_paciente("Beatriz", "dra"));

    const Json todos = db_->get_all_pacientes("dra");
    // The limit counts patients, after the state filter and the grouping. By name the doctor has
    // Ana, Beatriz, Bruno, Carla and Dario; Beatriz is archived and takes no place, and Carla's
    // two rows take one, so a limit of 3 ends with Carla.
    const Json primeros = db_->get_all_pacientes("dra", false, "activo", 3);
    EXPECT_EQ(names(primeros), (std::vector<std::string>{"Ana", "Bruno", "Carla"}));
    EXPECT_EQ(primeros[2], todos[2]); // the latest row's data, every field
    EXPECT_EQ(names(db_->get_all_pacientes("dra", false, "exportado", 10)),
              (std::vector<std::string>{"Beatriz"}));
    // Aaron belongs to drb, so this also shows that the limit is applied to the merged list of all
    // doctors.
    EXPECT_EQ(names(db_->get_all_pacientes(std::nullopt, true, "activo", 2)),
              (std::vector<std::string>{"Aaron", "Ana"}));

    const Json breve = db_->listar_pacientes_breve("dra", false);
    ASSERT_EQ(names(breve), names(todos));
    std::vector<std::string> keys;
    for (const auto &[k, v] : breve[2].items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"nombre", "nro_id", "contacto", "email",
                                              "ultima_consulta"}));
    // The short list may leave fields out but must agree with the full listing on those it has.
    for (const auto &k : keys)
        EXPECT_EQ(breve[2][k], todos[2][k]) << k;
    EXPECT_EQ(names(db_->listar_pacientes_breve(std::nullopt, true)),
              (std::vector<std::string>{"Aaron", "Ana", "Bruno", "Carla", "Dario"}));

    // The pages' filter follows the search's letter case: PostgreSQL tells it, SQLite folds A-Z.
    EXPECT_EQ(db_->busqueda_distingue_mayusculas(), postgres());
    EXPECT_EQ(db_->search_pacientes("ana", "dra").size(), postgres() ? 0u : 1u);
}

TEST_P(Pacientes, SearchRanksNameThenDocumentThenTelephoneThenEmailThenAnywhere) {
    card("zeta 12", "dra");                                 // contains only: rank 4
    card("mora", "dra", {{"email", "12mora@example.com"}}); // rank 3
    card("luna", "dra", {{"contacto", "1234"}});            // rank 2
    card("kilo", "dra", {{"nro_id", "12345"}});             // rank 1
    card("12 beta", "dra");                                 // rank 0
    card("12 alfa", "dra");                                 // rank 0
    card("sin coincidencia", "dra", {{"nro_id", "999"}});
    card("12 de otro", "drb");
    // Only the latest row's fields match: an old document number is not found.
    const auto vieja = card("viejo", "dra", {{"nro_id", "12777"}});
    set_fecha(vieja, "2000-01-01 00:00:00");
    card("viejo", "dra", {{"nro_id", "555"}});

    // The matching cards went in almost in reverse, so the order of insertion cannot give this
    // result. Within rank 0 the name decides, alfa before beta, and the same text at another
    // doctor stays out.
    EXPECT_EQ(names(db_->search_pacientes("12", "dra")),
              (std::vector<std::string>{"12 alfa", "12 beta", "kilo", "luna", "mora", "zeta 12"}));
    // The longer text finds kilo by its document number; luna's telephone, 1234, does not contain
    // it.
    const auto r = db_->search_pacientes("12345", "dra");
    ASSERT_EQ(r.size(), 1u);
    std::vector<std::string> keys;
    for (const auto &[k, v] : r[0].items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"nombre", "nro_id", "contacto", "email",
                                              "ultima_consulta"}));
}

TEST_P(Pacientes, TextsAreStoredAndFoundLiterallyWithWildcardsOnlyInTheSearch) {
    // The texts hold quotes, the wildcards % and _, accents, an SQL statement and a backslash at
    // the end. Each is stored as a name and as an address, and each has to come back byte for
    // byte.
    const std::vector<std::string> hostile = {
        "O'Brien \"Tito\"",   "100% Pérez", "Ñandú_Árbol", "x'); DROP TABLE historia_clinica; --",
        "barra\\invertida\\", "¿Qué? ¡Sí!"};
    for (const auto &n : hostile)
        card(n, "dra", {{"direccion", n}});
    for (const auto &n : hostile) {
        const auto info = db_->get_paciente_info(n, "dra");
        ASSERT_FALSE(info.is_null()) << n;
        EXPECT_EQ(info["direccion"], n);
        // A text holding wildcards still finds itself: the % in 100% Pérez matches an empty
        // stretch or more, and the _ in Ñandú_Árbol matches the underscore that stands there. None
        // of the other names fits either pattern.
        EXPECT_EQ(names(db_->search_pacientes(n, "dra")), std::vector<std::string>{n}) << n;
    }
    // A backslash is an ordinary character on both backends, also at the end of the text.
    EXPECT_EQ(names(db_->search_pacientes("\\", "dra")),
              std::vector<std::string>{"barra\\invertida\\"});
    // % and _ typed by the user act as wildcards.
    EXPECT_EQ(db_->search_pacientes("%", "dra").size(), hostile.size());
    // Here _ takes the place of the ú, and the rest of the name may follow because the search
    // looks for the text anywhere.
    EXPECT_EQ(names(db_->search_pacientes("Ñand_", "dra")),
              std::vector<std::string>{"Ñandú_Árbol"});
    // One row for each text shows that the DROP TABLE text was stored as data and that the table
    // is still there.
    EXPECT_EQ(count("historia_clinica"), static_cast<long long>(hostile.size()));
}

TEST_P(Pacientes, CardsAndConsultationsStoreTheirFieldsAsRequired) {
    // The two kinds of row store missing values differently, and readers have to accept both. On a
    // card an empty nro_id becomes null and estudios_path is an empty text; on a consultation a
    // missing nro_id is an empty text and estudios_path is null.
    const auto c = card("Ana", "dra", {{"nro_id", ""}, {"sexo", "F"}});
    const auto v = consulta("Ana", "dra", {{"diagnostico", "gripe"}});
    const auto fila_c = db_->get_consulta_by_id(c);
    EXPECT_TRUE(fila_c["nro_id"].is_null());
    EXPECT_EQ(fila_c["es_solo_paciente"], 1);
    EXPECT_EQ(fila_c["estado"], "activo");
    EXPECT_EQ(fila_c["diagnostico"], "");
    EXPECT_EQ(fila_c["estudios_path"], "");
    // 19 characters is a date and time to the second, such as 2024-01-01 09:00:00.
    EXPECT_EQ(fila_c["fecha_registro"].get<std::string>().size(), 19u);
    const auto fila_v = db_->get_consulta_by_id(v);
    EXPECT_EQ(fila_v["nro_id"], "");
    EXPECT_EQ(fila_v["es_solo_paciente"], 0);
    EXPECT_TRUE(fila_v["estudios_path"].is_null());
    EXPECT_EQ(fila_v["diagnostico"], "gripe");
    EXPECT_TRUE(db_->get_consulta_by_id(v + 1000).is_null());

    // Missing keys fail before anything is written.
    for (const auto &[datos, campo] :
         std::vector<std::pair<Json, std::string>>{{{{"usuario", "dra"}}, "nombre"},
                                                   {{{"nombre", "X"}}, "usuario"},
                                                   {Json::object(), "nombre"}}) {
        for (const bool es_card : {true, false}) {
            try {
                es_card ? db_->crear_paciente(datos) : db_->crear_consulta(datos);
                ADD_FAILURE() << "sin error";
            } catch (const MissingFieldError &e) {
                EXPECT_EQ(std::string(e.what()), "Campo requerido faltante: " + campo);
            }
        }
    }
    // The card and the consultation from the start are still the whole table after six failed
    // calls.
    EXPECT_EQ(count("historia_clinica"), 2);
}

TEST_P(Pacientes, EditingAndDeletingOneConsultation) {
    const auto a = consulta("Ana", "dra", {{"motivo", "tos"}});
    const auto b = consulta("Ana", "dra", {{"motivo", "fiebre"}});
    // These two fields are set past the store so that the edit below can be seen to leave them
    // alone.
    sql("UPDATE historia_clinica SET estudios_path = 'f.pdf', estado = 'exportado' WHERE id = ?",
        {a});
    // The edit writes the form's fields of one row: a field left out, such as diagnostico, reads
    // as empty afterwards, while the studies, the state and the doctor keep their values. The new
    // name applies to this consultation alone, and b is still Ana.
    EXPECT_TRUE(db_->actualizar_consulta(a, {{"nombre", "Ana María"}, {"motivo", "control"}}));
    const auto fila = db_->get_consulta_by_id(a);
    EXPECT_EQ(fila["nombre"], "Ana María");
    EXPECT_EQ(fila["motivo"], "control");
    EXPECT_EQ(fila["diagnostico"], "");
    EXPECT_EQ(fila["estudios_path"], "f.pdf");
    EXPECT_EQ(fila["estado"], "exportado");
    EXPECT_EQ(fila["usuario"], "dra");
    EXPECT_EQ(db_->get_consulta_by_id(b)["nombre"], "Ana");
    // Without a name the statement fails and the row stays.
    EXPECT_THROW(db_->actualizar_consulta(b, {{"motivo", "x"}}), db_backend::IntegrityError);
    EXPECT_EQ(db_->get_consulta_by_id(b)["motivo"], "fiebre");

    // An unknown id is no error in these calls: they return false, and so does the second deletion
    // below.
    EXPECT_FALSE(db_->actualizar_consulta(b + 100, {{"nombre", "X"}}));
    EXPECT_TRUE(db_->actualizar_estudios(b, "1_a.pdf,1_b.png"));
    EXPECT_FALSE(db_->actualizar_estudios(b + 100, "x"));
    EXPECT_EQ(db_->get_consulta_by_id(b)["estudios_path"], "1_a.pdf,1_b.png");
    EXPECT_TRUE(db_->eliminar_consulta(b));
    EXPECT_FALSE(db_->eliminar_consulta(b));
    EXPECT_EQ(count("historia_clinica"), 1);
}

TEST_P(Pacientes, RenamingAPatientRenamesTheDoctorsRowsAndAppointmentsTogether) {
    card("Ana", "dra", {{"nro_id", "1"}, {"sexo", "F"}});
    const auto v = consulta("Ana", "dra", {{"diagnostico", "gripe"}});
    card("Ana", "drb");
    // Both appointments have the same patient name and document number, so the doctor is the one
    // thing that keeps the second out of the rename.
    const auto mia = db_->crear_turno({{"paciente_nombre", "Ana"},
                                       {"fecha", "2024-05-02"},
                                       {"hora", "10:00"},
                                       {"medico", "dra"},
                                       {"paciente_dni", "1"}});
    const auto ajena = db_->crear_turno({{"paciente_nombre", "Ana"},
                                         {"fecha", "2024-05-02"},
                                         {"hora", "11:00"},
                                         {"medico", "drb"},
                                         {"paciente_dni", "1"}});

    // The new card data is written to each of the doctor's rows for Ana, consultations included,
    // with the spaces around the name cut off. Data left out is cleared, not kept: the document
    // number was 1 and becomes null in the history and an empty text in the appointment, and sexo
    // becomes empty. Clinical fields such as diagnostico are not touched.
    EXPECT_TRUE(db_->actualizar_paciente(
        "Ana", "dra", {{"nombre", "  Ana Pérez "}, {"contacto", "555"}, {"email", "a@x"}}));
    const auto consulta_renombrada = db_->get_consulta_by_id(v);
    EXPECT_EQ(consulta_renombrada["nombre"], "Ana Pérez");
    EXPECT_TRUE(consulta_renombrada["nro_id"].is_null());
    EXPECT_EQ(consulta_renombrada["sexo"], "");
    EXPECT_EQ(consulta_renombrada["diagnostico"], "gripe");
    EXPECT_EQ(db_->get_consultas_paciente("Ana Pérez", "dra").size(), 1u);
    const auto t = db_->get_turno_by_id(mia);
    EXPECT_EQ(t["paciente_nombre"], "Ana Pérez");
    EXPECT_EQ(t["paciente_dni"], "");
    EXPECT_EQ(t["paciente_telefono"], "555");
    EXPECT_EQ(t["paciente_email"], "a@x");
    EXPECT_EQ(db_->get_turno_by_id(ajena)["paciente_nombre"], "Ana");
    EXPECT_EQ(db_->get_paciente_info("Ana", "drb")["usuario"], "drb");

    // Renaming onto another patient's name merges the two.
    card("Beto", "dra");
    // A patient is known by name and doctor alone, so Beto's card simply becomes one more row of
    // Ana Pérez, and the listing shows one patient.
    EXPECT_TRUE(
        db_->actualizar_paciente("Beto", "dra", {{"nombre", "Ana Pérez"}, {"nro_id", "7"}}));
    EXPECT_EQ(names(db_->get_all_pacientes("dra")), std::vector<std::string>{"Ana Pérez"});
    // A patient with no rows still gives true, so the result does not tell whether anything was
    // renamed.
    EXPECT_TRUE(db_->actualizar_paciente("Nadie", "dra", {{"nombre", "X"}}));
}

TEST_P(Pacientes, DeletingAPatientTakesTheDoctorsAppointmentsWithIt) {
    card("Ana", "dra");
    consulta("Ana", "dra");
    card("Ana", "drb");
    // Two appointments for dra in the same slot are accepted, as crear_turno does not refuse the
    // clash here. The one for drb must survive the deletion.
    for (const char *medico : {"dra", "dra", "drb"}) {
        db_->crear_turno({{"paciente_nombre", "Ana"},
                          {"fecha", "2024-05-02"},
                          {"hora", "10:00"},
                          {"medico", medico}});
    }
    // filas counts the rows of the history, here the card and the consultation, and turnos counts
    // the appointments apart from them.
    const auto r = db_->eliminar_paciente("Ana", "dra");
    EXPECT_TRUE(r.eliminado);
    EXPECT_EQ(r.filas, 2);
    EXPECT_EQ(r.turnos, 2);
    EXPECT_EQ(count("turnos"), 1);
    EXPECT_EQ(count("historia_clinica"), 1);

    card("Sola", "dra");
    const auto s = db_->eliminar_paciente("Sola", "dra");
    EXPECT_TRUE(s.eliminado);
    EXPECT_EQ(s.filas, 1);
    EXPECT_EQ(s.turnos, 0);
    // eliminado follows the history rows: Sola had no appointments and still counts as deleted,
    // while a patient without rows does not.
    const auto n = db_->eliminar_paciente("Nadie", "dra");
    EXPECT_FALSE(n.eliminado);
    EXPECT_EQ(n.filas, 0);
}

TEST_P(Pacientes, ConcurrentStudyUploadsAndDeletionsLoseNoEntry) {
    const auto id = consulta("Ana", "dra");
    // An unknown consultation gives an empty optional, which a caller can tell from an empty list.
    EXPECT_FALSE(db_->agregar_estudio(id + 100, "x.pdf").has_value());
    // Eight threads with four files each make 32 names, all different because each holds the
    // thread's number and the file's.
    constexpr int kThreads = 8;
    constexpr int kPerThread = 4;
    std::atomic<int> errors{0};
    // Each thread's calls, counting any error: an update must wait for the other, never fail.
    auto run = [&](auto &&body) {
        return [&errors, body] {
            try {
                body();
            } catch (const std::exception &) {
                ++errors;
            }
        };
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it while the thread runs. The rest is used
        // by reference, which holds because the threads are joined before those variables go out
        // of scope.
        threads.emplace_back(run([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                db_->agregar_estudio(id, std::to_string(id) + "_" + std::to_string(t) + "_" +
                                             std::to_string(i) + ".pdf");
            }
        }));
    }
    for (auto &th : threads)
        th.join();
    std::string lista = db_->get_consulta_by_id(id)["estudios_path"];
    std::set<std::string> entries;
    // Splits the list at the commas. When no comma is left, find gives npos and min turns it into
    // the length, so the last entry is taken and the next start lies past the end. For a,b the
    // entries are 0 to 1 and 2 to 3, and start then is 4.
    for (std::size_t start = 0, end; start <= lista.size(); start = end + 1) {
        end = std::min(lista.find(',', start), lista.size());
        entries.insert(lista.substr(start, end - start));
    }
    // A set counts a repeated name once, so a duplicate cannot hide an entry lost when two threads
    // read the same old list.
    EXPECT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kPerThread)) << lista;

    // Half the threads delete their own files while the others add more.
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(run([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string name =
                    std::to_string(id) + "_" + std::to_string(t) + "_" + std::to_string(i);
                // Even threads remove the four files they added in the first round, and odd
                // threads add four new ones. That leaves 16 pdf and 16 png names, all of odd
                // threads, which is why both checks below expect t % 2 == 1.
                if (t % 2 == 0) {
                    db_->quitar_estudio(id, name + ".pdf");
                } else {
                    db_->agregar_estudio(id, name + ".png");
                }
            }
        }));
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(errors.load(), 0);
    lista = db_->get_consulta_by_id(id)["estudios_path"];
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            const std::string name =
                std::to_string(id) + "_" + std::to_string(t) + "_" + std::to_string(i);
            const bool pdf = lista.find(name + ".pdf") != std::string::npos;
            const bool png = lista.find(name + ".png") != std::string::npos;
            EXPECT_EQ(pdf, t % 2 == 1) << name;
            EXPECT_EQ(png, t % 2 == 1) << name;
        }
    }
    // Removing drops empty entries and keeps the others in order.
    db_->actualizar_estudios(id, "a.pdf,,b.pdf,c.pdf");
    // Each call returns the list as stored after the change. The double comma goes with the first
    // removal, and an emptied list takes the next file without a leading comma.
    EXPECT_EQ(db_->quitar_estudio(id, "b.pdf"), "a.pdf,c.pdf");
    EXPECT_EQ(db_->quitar_estudio(id, "a.pdf"), "c.pdf");
    EXPECT_EQ(db_->quitar_estudio(id, "c.pdf"), "");
    EXPECT_EQ(db_->agregar_estudio(id, "d.pdf"), "d.pdf");
}

OSTREVIA_STORE_BACKENDS(Pacientes);

} // namespace
} // namespace ostrevia
