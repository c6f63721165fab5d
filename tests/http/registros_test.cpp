// The record kept whole, through the real application: a consultation's history for its own
// doctor only, deletion and restore with the study files, the access log pages and their CSV,
// and the mended faults of the consultation pages.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "clinical/database.hpp"
#include "support/app_fixture.hpp"

namespace ostrevia {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::HttpClient;
using testing::HttpResult;

const std::string &kAna = testing::DosMedicosYAdminTest::kAna;
const std::string &kBeto = testing::DosMedicosYAdminTest::kBeto;
const std::string &kAdmin = testing::DosMedicosYAdminTest::kAdmin;

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Tests act through HTTP clients that do not follow redirects, then check the outcome either in a
// page or directly through db(). Both sides must therefore look at the same database: the helpers
// here post with the client they are given but read back through db(), so a test that signs in on
// another database has to move db() there before calling them.
class RegistrosTest : public testing::DosMedicosYAdminTest {
  protected:
    // The creation route answers with a redirect, so the new id is looked up afterwards as the
    // highest one stored under that name, whoever the doctor is. That is right as long as nothing
    // else creates a consultation for the same name in between. The fields come by value because
    // the name is appended to them. EXPECT is used because ASSERT needs a function returning void.
    long long nueva_consulta(HttpClient &c, const std::string &nombre,
                             std::vector<std::pair<std::string, std::string>> campos = {}) {
        campos.emplace_back("nombre", nombre);
        EXPECT_EQ(c.post_form("/consulta/nueva", campos).status, 302);
        return db()
            .get_connection([&](Database::Connection &conn) {
                return conn
                    .execute("SELECT MAX(id) FROM historia_clinica WHERE nombre = ?", {nombre})
                    .fetchall();
            })
            .at(0)[0]
            .as_int();
    }
    // Returns the name the server stored the file under, which the later paths need; the uploaded
    // name is placa.png for each call, so it cannot tell two studies apart. A reply without
    // "filename" gives an empty string.
    std::string subir(HttpClient &c, long long id, const std::string &contenido) {
        const HttpResult r =
            c.post_multipart("/consulta/" + std::to_string(id) + "/estudios/subir", {},
                             {{"archivo", "placa.png", "image/png", contenido}});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json().value("filename", "");
    }
    std::string estudios() const { return config().UPLOAD_FOLDER + "/estudios"; }
    static std::string flashes_shown_to(HttpClient &c) {
        return testing::shown_flashes(c.get("/pacientes/nuevo").body);
    }
    // A restore answers with a redirect and leaves its message for the next page drawn, so this
    // must be called after the post and with the same client. It fetches the page that the restore
    // redirects to.
    static std::string admin_flashes(HttpClient &c) {
        return testing::shown_flashes(c.get("/admin/registros_eliminados").body);
    }
    // The log without filters. The tests count on newest first: they take element 0 as the row
    // written by the request just made.
    json accesos() { return db().listar_accesos({}); }
};

TEST_F(RegistrosTest, HistoryIsListedForTheOwningDoctorOnly) {
    const long long id = nueva_consulta(*ana_, "Ana Paz", {{"motivo", "tos <seca>"}});
    const std::string base = "/consulta/" + std::to_string(id);
    // Creating a consultation is not a change: the list of versions is empty and the page leaves
    // the history section out until the first edit.
    EXPECT_EQ(ana_->get("/api/consultas/" + std::to_string(id) + "/versiones").json(),
              json({{"versiones", json::array()}}));
    EXPECT_FALSE(contains(ana_->get(base).body, "Historial de cambios"));
    // The name is posted again unchanged while the reason differs, so the version below must hold
    // one change, for "motivo", and no entry for "nombre".
    ASSERT_EQ(ana_->post_form(base + "/editar", {{"nombre", "Ana Paz"}, {"motivo", "fiebre & tos"}})
                  .status,
              302);

    const json v = ana_->get("/api/consultas/" + std::to_string(id) + "/versiones").json();
    // Stops here if there is no version, since the references and indexes below read element 0 of
    // a constant JSON value, which is undefined when it is missing.
    ASSERT_EQ(v["versiones"].size(), 1u);
    const json &version = v["versiones"][0];
    EXPECT_EQ(version["version"], 1);
    EXPECT_EQ(version["accion"], "edicion");
    EXPECT_EQ(version["usuario"], kAna);
    // The API gives the texts raw, angle brackets and ampersand included; escaping belongs to the
    // page. These are ordered JSON objects, whose comparison depends on the order of the keys, so
    // campo, antes, despues is part of what is checked.
    EXPECT_EQ(version["cambios"],
              json::parse(R"([{"campo":"motivo","antes":"tos <seca>","despues":"fiebre & tos"}])"));
    // The page: the count, who and when, old and new text side by side, escaped.
    const std::string page = ana_->get(base).body;
    EXPECT_TRUE(contains(page, "Historial de cambios (1)"));
    // The two cells are matched as one string, so the old text must stand directly before the new
    // one in the same row, both escaped.
    EXPECT_TRUE(contains(page, "<td class=\"texto-largo antes\">tos &lt;seca&gt;</td>"
                               "<td class=\"texto-largo despues\">fiebre &amp; tos</td>"))
        << page;

    // Another doctor, the front desk and the administration never see it.
    const std::string api = "/api/consultas/" + std::to_string(id) + "/versiones";
    HttpResult r = beto_->get(api);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json(), json({{"success", false}, {"message", "No tiene permisos"}}));
    // Looks for "seca" without its brackets, which would be found in a raw answer as well as in an
    // escaped one.
    EXPECT_FALSE(contains(r.body, "seca"));
    for (const char *role : {"admin", "secretaria"}) {
        r = server().client_as("otra@x.test", role)->get(api);
        EXPECT_EQ(r.status, 403) << role;
        EXPECT_FALSE(contains(r.body, "seca")) << role;
    }
    // An id that does not exist answers 404, apart from the 403 given for another doctor's
    // consultation. Adding 100 goes well past the single consultation this test creates.
    r = ana_->get("/api/consultas/" + std::to_string(id + 100) + "/versiones");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json(), json({{"success", false}, {"message", "Consulta no encontrada"}}));
}

TEST_F(RegistrosTest, PatientPageShowsThePersonalDataHistoryAndTheLatestAccesses) {
    nueva_consulta(*ana_, "Beatriz", {{"contacto", "111"}});
    // Editing the patient's personal data, not a consultation, is what produces this history: the
    // old contact 111 comes from the consultation's form and the new one from the patient's form.
    ASSERT_EQ(ana_->post_form("/pacientes/Beatriz/editar",
                              {{"nombre", "Beatriz"}, {"contacto", "222 <b>"}})
                  .status,
              302);
    const std::string page = ana_->get("/paciente/Beatriz").body;
    EXPECT_TRUE(contains(page, "Historial de cambios (1)"));
    EXPECT_TRUE(contains(page, "<td class=\"texto-largo antes\">111</td>"
                               "<td class=\"texto-largo despues\">222 &lt;b&gt;</td>"))
        << page;
    EXPECT_TRUE(contains(page, "Últimos accesos a esta historia"));
    // Beto's patient of the same name is another record with its own accesses.
    nueva_consulta(*beto_, "Beatriz");
    beto_->get("/paciente/Beatriz");
    db().esperar_accesos();
    const json a = db().accesos_paciente("Beatriz", kAna);
    // Ana opened the page once, so one row is expected: creating the consultation and editing the
    // patient leave no access row under this name.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]["accion"], "paciente");
    EXPECT_EQ(a[0]["usuario"], kAna);
    EXPECT_EQ(db().accesos_paciente("Beatriz", kBeto).size(), 1u);
}

TEST_F(RegistrosTest, EveryReadOfARecordIsLogged) {
    const long long id = nueva_consulta(*ana_, "Carla");
    const std::string estudio = subir(*ana_, id, "imagen");
    const std::string c = "/consulta/" + std::to_string(id);
    // One request and the log row it must leave. con_registro tells whether the row points at a
    // consultation: paths built on its id do, paths built on the patient's name leave registro_id
    // null.
    struct Read {
        std::string path, accion;
        bool con_registro;
    };
    const std::vector<Read> reads = {
        {"/paciente/Carla", "paciente", false},
        {c, "consulta", true},
        {"/comparar/" + std::to_string(id), "comparacion", true},
        {c + "/estudios/" + estudio, "estudio", true},
        {"/api/pacientes/datos/Carla", "datos_paciente", false},
        {c + "/pdf", "pdf_consulta", true},
        {"/pacientes/Carla/descargar_historia", "pdf_historia_completa", false},
    };
    for (const auto &read : reads) {
        // The status is asserted first because a refused or failed read would leave the previous
        // row on top, and the checks after it would then compare the wrong entry.
        ASSERT_EQ(ana_->get(read.path).status, 200) << read.path;
        const json last = accesos().at(0);
        EXPECT_EQ(last["accion"], read.accion) << read.path;
        EXPECT_EQ(last["usuario"], kAna);
        EXPECT_EQ(last["medico"], kAna);
        EXPECT_EQ(last["paciente_nombre"], "Carla");
        EXPECT_EQ(last["registro_id"], read.con_registro ? json(id) : json()) << read.path;
    }
    // A refused read is no read.
    const std::size_t n = accesos().size();
    EXPECT_EQ(beto_->get(c).status, 302);
    EXPECT_EQ(beto_->get("/paciente/Carla").status, 302);
    EXPECT_EQ(accesos().size(), n);
}

// Exports and lists are one row each (who, what, how many rows); the desk's read of one
// patient's data is one row naming the patient and the patient's doctor.
TEST_F(RegistrosTest, BulkReadsAndTheDesksReadsOfAPatientAreLogged) {
    const std::string kSecre = "secre@x.test";
    auto secre = server().client_as(kSecre, "secretaria");
    // The numbers of rows expected below come from these three patients: "Ca" matches Carla,
    // Carmen and Camila (3 rows), "Car" matches Ana's Carla and Carmen (2 rows), and "Camila"
    // matches one, which is written in the singular as "1 fila".
    nueva_consulta(*ana_, "Carla Paz", {{"contacto", "111"}});
    nueva_consulta(*ana_, "Carmen Sol");
    nueva_consulta(*beto_, "Camila Rey");
    // Three appointments, so the appointment export counts 3 rows. "Otro Nombre" has an
    // appointment but no consultation, and the patient lists still count 3. Camila's appointment
    // is with Ana although her record is Beto's, so the row for the desk's read must take its
    // doctor from the record and not from the appointment.
    for (const std::string nombre : {"Carla Paz", "Camila Rey", "Otro Nombre"}) {
        db().crear_turno({{"paciente_nombre", nombre},
                          {"fecha", "2030-01-07"},
                          {"hora", "09:00"},
                          {"medico", kAna},
                          {"estado", "pendiente"},
                          {"motivo", "control"},
                          {"created_by", kSecre}});
    }
    // The client pointer does not own anything; the fixture and the local secretary client outlive
    // the table. An empty paciente marks a read of many patients, and an empty medico one that is
    // not limited to a single doctor's records.
    struct Read {
        HttpClient *client;
        std::string path, usuario, accion, paciente, medico;
    };
    const std::vector<Read> reads = {
        {ana_.get(), "/pacientes/exportar.csv", kAna, "exportacion_pacientes_csv: 2 filas", "",
         kAna},
        {admin_.get(), "/admin/exportar/pacientes.csv", kAdmin,
         "exportacion_pacientes_csv: 3 filas", "", ""},
        {admin_.get(), "/admin/exportar/turnos.csv", kAdmin, "exportacion_turnos_csv: 3 filas", "",
         ""},
        {admin_.get(), "/admin/api/pacientes", kAdmin, "lista_pacientes_admin: 3 filas", "", ""},
        {secre.get(), "/api/turnero/pacientes/buscar?q=Ca", kSecre,
         "busqueda_pacientes_turnero «Ca»: 3 filas", "", ""},
        {ana_.get(), "/api/turnero/pacientes/buscar?q=Car", kAna,
         "busqueda_pacientes_turnero «Car»: 2 filas", "", kAna},
        {secre.get(), "/api/turnero/pacientes/buscar?q=Camila", kSecre,
         "busqueda_pacientes_turnero «Camila»: 1 fila", "", ""},
        {secre.get(), "/api/turnero/paciente/Carla%20Paz", kSecre, "datos_paciente_turnero",
         "Carla Paz", kAna},
        {secre.get(), "/api/turnero/paciente/Camila%20Rey", kSecre, "datos_paciente_turnero",
         "Camila Rey", kBeto},
    };
    for (const auto &read : reads) {
        const std::size_t before = accesos().size();
        ASSERT_EQ(read.client->get(read.path).status, 200) << read.path;
        const json log = accesos();
        // Exactly one more row: a list that logged each patient it returned would fail here, as
        // would a read that logged nothing.
        ASSERT_EQ(log.size(), before + 1) << read.path;
        EXPECT_EQ(log[0]["usuario"], read.usuario) << read.path;
        EXPECT_EQ(log[0]["accion"], read.accion) << read.path;
        EXPECT_EQ(log[0]["paciente_nombre"], read.paciente) << read.path;
        EXPECT_EQ(log[0]["medico"], read.medico) << read.path;
    }
    // The desk's read shows on the patient's own page, among the record's latest accesses.
    EXPECT_EQ(db().accesos_paciente("Camila Rey", kBeto).at(0)["usuario"], kSecre);
    // Reads that gave nothing read nothing.
    const std::size_t n = accesos().size();
    // Three answers with status 200 and no patient in them: an unknown name, a search without
    // matches, and a single letter, which finds nothing although three patients start with C.
    for (const char *path : {"/api/turnero/paciente/Nadie", "/api/turnero/pacientes/buscar?q=zz",
                             "/api/turnero/pacientes/buscar?q=C"}) {
        ASSERT_EQ(secre->get(path).status, 200) << path;
    }
    EXPECT_EQ(accesos().size(), n);
}

TEST_F(RegistrosTest, DeletionKeepsTheConsultationAndRestoreBringsItBackWithItsStudies) {
    // A second consultation that is not deleted, so Dora still exists as a patient: the deletion
    // redirects to her page, and after the restore there are two rows to tell apart.
    const long long otra = nueva_consulta(*ana_, "Dora");
    const long long id = nueva_consulta(
        *ana_, "Dora", {{"motivo", "control anual"}, {"diagnostico", "sin hallazgos"}});
    const std::string guardado = subir(*ana_, id, "radiografía");
    const std::string quitado = subir(*ana_, id, "otra");
    // A study removed from the consultation is kept aside, not deleted.
    const std::string base = "/consulta/" + std::to_string(id);
    ASSERT_EQ(ana_->post_form(base + "/estudios/" + quitado + "/eliminar", {}).status, 200);
    // The file leaves the studies folder and turns up under its eliminados subfolder with the same
    // name. It is not part of the consultation any more, so the restore below must bring back the
    // other study and not this one.
    EXPECT_FALSE(fs::exists(estudios() + "/" + quitado));
    EXPECT_TRUE(fs::exists(estudios() + "/eliminados/" + quitado));

    const HttpResult del = ana_->post_form(base + "/eliminar", {});
    ASSERT_EQ(del.status, 200);
    EXPECT_EQ(del.json(), json({{"success", true}, {"redirect", "/paciente/Dora"}}));
    // Once deleted, the consultation's page redirects even its own doctor away.
    EXPECT_EQ(ana_->get(base).status, 302);

    // The administration lists it: who, whose, when; never its clinical texts.
    const std::string lista = admin_->get("/admin/registros_eliminados").body;
    EXPECT_TRUE(contains(lista, "Dora"));
    EXPECT_TRUE(contains(lista, kAna));
    // The texts are checked on the page the administrator gets, and both were filled in when the
    // consultation was created, so their absence here means they were withheld and not that they
    // were empty.
    EXPECT_FALSE(contains(lista, "control anual"));
    EXPECT_FALSE(contains(lista, "sin hallazgos"));
    const json eliminados = db().listar_eliminados();
    ASSERT_EQ(eliminados.size(), 1u);
    const std::string restaurar = "/admin/registros_eliminados/" +
                                  std::to_string(eliminados[0]["id"].get<long long>()) +
                                  "/restaurar";
    // Only administrators restore.
    EXPECT_EQ(ana_->post_form(restaurar, {}).status, 403);
    EXPECT_EQ(db().listar_eliminados().size(), 1u);

    const HttpResult r = admin_->post_form(restaurar, {});
    EXPECT_EQ(r.header("location"), "/admin/registros_eliminados");
    EXPECT_TRUE(contains(admin_flashes(*admin_), "Registro de Dora restaurado"));
    const json consultas = db().get_consultas_paciente("Dora", kAna);
    ASSERT_EQ(consultas.size(), 2u);
    // The order of the two rows is not assumed: whichever is not the untouched consultation is the
    // restored one. The size was asserted to be 2 just before, so both indexes exist.
    const long long nuevo = consultas[0]["id"] == otra ? consultas[1]["id"].get<long long>()
                                                       : consultas[0]["id"].get<long long>();
    // A restore inserts the consultation under a new id instead of reusing the old one. Addresses
    // with the old id therefore do not lead to it, and the study is fetched below through the new
    // id.
    EXPECT_NE(nuevo, id);
    const json fila = db().get_consulta_by_id(nuevo);
    EXPECT_EQ(fila["motivo"], "control anual");
    EXPECT_EQ(fila["diagnostico"], "sin hallazgos");
    EXPECT_EQ(fila["usuario"], kAna);
    // Equal to the one file name, so the study removed before the deletion has not come back.
    EXPECT_EQ(fila["estudios_path"], guardado);
    // Its study file is reachable again, as it was.
    const HttpResult ver =
        ana_->get("/consulta/" + std::to_string(nuevo) + "/estudios/" + guardado);
    EXPECT_EQ(ver.status, 200);
    EXPECT_EQ(ver.body, "radiografía");
    EXPECT_TRUE(db().listar_eliminados().empty());
    // The same address once more. The record has left the list but is still recognised, so the
    // second attempt gets its own message instead of creating a third consultation.
    admin_->post_form(restaurar, {});
    EXPECT_TRUE(contains(admin_flashes(*admin_), "Ese registro ya fue restaurado"));
}

TEST_F(RegistrosTest, RestoreIsRefusedWhenTheDoctorGaveTheNameToSomeoneElse) {
    // How the name changes hands: Elena with number 111 has two consultations and one is deleted.
    // The other keeps the patient alive so that she can be renamed to Elena Ruiz, which frees the
    // name, and a new patient Elena with number 222 takes it. The deleted record still says Elena,
    // 111, and restoring it would mix two people.
    const long long id = nueva_consulta(*ana_, "Elena", {{"nro_id", "111"}});
    nueva_consulta(*ana_, "Elena", {{"nro_id", "111"}});
    ASSERT_EQ(ana_->post_form("/consulta/" + std::to_string(id) + "/eliminar", {}).status, 200);
    ASSERT_EQ(
        ana_->post_form("/pacientes/Elena/editar", {{"nombre", "Elena Ruiz"}, {"nro_id", "111"}})
            .status,
        302);
    ASSERT_EQ(ana_->post_form("/pacientes/nuevo", {{"nombre", "Elena"}, {"nro_id", "222"}}).status,
              302);
    const json eliminados = db().listar_eliminados();
    ASSERT_EQ(eliminados.size(), 1u);
    admin_->post_form("/admin/registros_eliminados/" +
                          std::to_string(eliminados[0]["id"].get<long long>()) + "/restaurar",
                      {});
    const std::string shown = admin_flashes(*admin_);
    EXPECT_TRUE(
        contains(shown, "No se puede restaurar: el nombre &quot;Elena&quot; ya corresponde a "
                        "otro paciente de " +
                            kAna))
        << shown;
    // The new Elena was created without a consultation, so any row here would be the restored one.
    // The record also stays among the deleted ones, since the refusal must not use it up.
    EXPECT_EQ(db().get_consultas_paciente("Elena", kAna).size(), 0u);
    EXPECT_EQ(db().listar_eliminados().size(), 1u);
}

TEST_F(RegistrosTest, AuditPageFiltersAndItsCsvWritesFormulasAsText) {
    // Holds an equals sign at the start, quotes and a comma, so it needs both the guard against
    // formulas and CSV quoting. The other name, with just a comma, needs the quoting alone.
    const std::string formula = "=HYPERLINK(\"x.test\",\"ver\")";
    nueva_consulta(*ana_, formula);
    nueva_consulta(*beto_, "Fabio, Gil");
    ana_->get("/paciente/" + web::percent_encode(formula));
    beto_->get("/paciente/Fabio%2C%20Gil");
    // Written straight into the table because a row made by a request would carry the current
    // date, and the range filters need one from January 2020.
    db().get_connection([](Database::Connection &c) {
        c.execute("INSERT INTO auditoria_accesos (usuario, accion, paciente_nombre, medico, fecha) "
                  "VALUES ('viejo@x.test', 'paciente', 'Antiguo', 'viejo@x.test', "
                  "'2020-01-15 10:00:00')");
    });

    HttpResult r = admin_->get("/admin/auditoria?usuario=" + web::percent_encode(kBeto));
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, "Fabio, Gil"));
    EXPECT_FALSE(contains(r.body, "HYPERLINK"));
    r = admin_->get("/admin/auditoria?desde=2020-01-01&hasta=2020-01-31");
    EXPECT_TRUE(contains(r.body, "Antiguo"));
    EXPECT_FALSE(contains(r.body, "Fabio"));
    // Both filters apply together: the patient exists, but his access is of 15 January 2020, after
    // the bound. The absence is checked on the reader's address, as the patient's name is part of
    // the request and could appear on the page for that reason.
    r = admin_->get("/admin/auditoria?paciente=Antiguo&hasta=2019-12-31");
    EXPECT_FALSE(contains(r.body, "viejo@x.test"));
    // A bound that is not a date gets a message on the page.
    r = admin_->get("/admin/auditoria?desde=ayer");
    EXPECT_TRUE(contains(r.body, "La fecha &quot;desde&quot; no es válida"));

    r = admin_->get("/admin/auditoria.csv?usuario=" + web::percent_encode(kAna));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/csv; charset=utf-8");
    EXPECT_TRUE(contains(r.header("content-disposition"), "attachment"));
    const std::string header = "fecha,usuario,accion,paciente_nombre,medico,registro_id\r\n";
    ASSERT_EQ(r.body.substr(0, header.size()), header);
    // The formula-like name comes out as text, quoted as the standard says; only Ana's rows.
    EXPECT_TRUE(contains(r.body, ",ana@x.test,paciente,\"'=HYPERLINK(\"\"x.test\"\",\"\"ver\"\")\","
                                 "ana@x.test,\r\n"))
        << r.body;
    EXPECT_FALSE(contains(r.body, "Fabio"));
    r = admin_->get("/admin/auditoria.csv?paciente=" + web::percent_encode("Fabio, Gil"));
    EXPECT_TRUE(contains(r.body, ",\"Fabio, Gil\",beto@x.test,\r\n")) << r.body;

    // Only administrators read the log.
    EXPECT_EQ(ana_->get("/admin/auditoria").status, 403);
    EXPECT_EQ(ana_->get("/admin/auditoria.csv").status, 403);
}

TEST_F(RegistrosTest, AuditPagesGoFiftyRowsAtATimeNewestFirst) {
    db().get_connection([](Database::Connection &c) {
        // 120 rows one second apart, from 10:00:00 to 10:01:59, so that newest first has a single
        // right order. Names run from Paciente 1000 to Paciente 1119, the last being the newest.
        for (int i = 0; i < 120; ++i) {
            char fecha[32];
            std::snprintf(fecha, sizeof fecha, "2024-01-01 10:%02d:%02d", i / 60, i % 60);
            c.execute("INSERT INTO auditoria_accesos (usuario, accion, paciente_nombre, medico, "
                      "fecha) VALUES ('lector@x.test', 'paciente', ?, 'dr@x.test', ?)",
                      {"Paciente " + std::to_string(1000 + i), std::string(fecha)});
        }
    });
    // Counts the rows drawn. With numbers from 1000 to 1119, "Paciente 1" occurs once in each
    // name, so the matches equal the rows.
    auto filas = [](const std::string &body) {
        std::size_t n = 0;
        for (std::size_t p = body.find("Paciente 1"); p != std::string::npos;
             p = body.find("Paciente 1", p + 1)) {
            ++n;
        }
        return n;
    };
    const std::string p1 = admin_->get("/admin/auditoria").body;
    EXPECT_EQ(filas(p1), 50u);
    EXPECT_TRUE(contains(p1, "Paciente 1119"));
    EXPECT_TRUE(contains(p1, "href=\"/admin/auditoria?pagina=2\""));
    // 120 rows make pages of 50, 50 and 20: page 1 has 1119 to 1070, page 2 has 1069 to 1020, and
    // page 3 ends with 1000, the oldest. As the last page it links back to page 2 and has no link
    // forward.
    const std::string p3 = admin_->get("/admin/auditoria?pagina=3").body;
    EXPECT_EQ(filas(p3), 20u);
    EXPECT_TRUE(contains(p3, "Paciente 1000"));
    EXPECT_FALSE(contains(p3, "pagina=4"));
    EXPECT_TRUE(contains(p3, "href=\"/admin/auditoria?pagina=2\""));
}

// A clinic on PostgreSQL (the session's `db_url`): the same history, deletion, restore and log.
POSTGRES_TEST_F(RegistrosTest, OnAClinicsPostgresDatabaseTheRecordStaysWholeToo) {
    OSTREVIA_REQUIRE_POSTGRES();
    // Declared before the clients and therefore destroyed after them. Its address goes into the
    // session of both clients, which is why this test signs in again instead of using ana_ and
    // admin_.
    testing::PgSchema schema;
    const json extra = {{"db_url", schema.dsn()}};
    auto ana = server().client_as(kAna, "medico", "default", extra);
    auto admin = server().client_as(kAdmin, "admin", "default", extra);
    // Moves db() to the same schema. It has to come before nueva_consulta, which posts through the
    // client but looks the new id up through db().
    work_on_database(schema.dsn());

    const long long id = nueva_consulta(*ana, "Pilar", {{"motivo", "uno"}});
    ASSERT_EQ(ana->post_form("/consulta/" + std::to_string(id) + "/editar",
                             {{"nombre", "Pilar"}, {"motivo", "dos"}})
                  .status,
              302);
    const json v = ana->get("/api/consultas/" + std::to_string(id) + "/versiones").json();
    ASSERT_EQ(v["versiones"].size(), 1u);
    EXPECT_EQ(v["versiones"][0]["cambios"],
              json::parse(R"([{"campo":"motivo","antes":"uno","despues":"dos"}])"));
    ASSERT_EQ(ana->post_form("/consulta/" + std::to_string(id) + "/eliminar", {}).status, 200);
    const json eliminados = db().listar_eliminados();
    ASSERT_EQ(eliminados.size(), 1u);
    admin->post_form("/admin/registros_eliminados/" +
                         std::to_string(eliminados[0]["id"].get<long long>()) + "/restaurar",
                     {});
    const json consultas = db().get_consultas_paciente("Pilar", kAna);
    ASSERT_EQ(consultas.size(), 1u);
    // The restored text is the one in force when the consultation was deleted, "dos", and not the
    // first version, "uno".
    EXPECT_EQ(db().get_consulta_by_id(consultas[0]["id"].get<long long>())["motivo"], "dos");

    ana->get("/paciente/Pilar");
    const HttpResult csv = admin->get("/admin/auditoria.csv?paciente=Pilar");
    EXPECT_TRUE(contains(csv.body, ",ana@x.test,paciente,Pilar,ana@x.test,\r\n")) << csv.body;
    // Nothing of it reached the clinic's SQLite file.
    const json en_archivo = as_clinic("default", [&] {
        return db().get_connection([](Database::Connection &c) {
            return c.execute("SELECT COUNT(*) FROM auditoria_accesos")
                .fetchone()
                .value()[0]
                .as_int();
        });
    });
    EXPECT_EQ(en_archivo, 0);
}

// ---- faults of the consultation pages ------------------------------------------------------

// A new consultation refused for an over-long field is still the creation form, with what was
// typed and the patient chooser; it never reads as an edit of a consultation that does not exist.
TEST_F(RegistrosTest, NewConsultationWithAnOverlongFieldKeepsTheCreationForm) {
    // The number, 5000 characters long, is what gets the form refused. The answer is 200 with the
    // form drawn again, not a redirect, so what was typed in the other fields can be checked in
    // the same body.
    const HttpResult r = ana_->post_form(
        "/consulta/nueva",
        {{"nombre", "Gina"}, {"motivo", "TEXTO-TIPEADO"}, {"nro_id", std::string(5000, '9')}});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, "action=\"/consulta/nueva\"")) << r.body;
    EXPECT_FALSE(contains(r.body, "/editar"));
    EXPECT_TRUE(contains(r.body, "id=\"selector-paciente\""));
    EXPECT_TRUE(contains(r.body, "Nueva consulta"));
    EXPECT_TRUE(contains(r.body, "value=\"Gina\""));
    EXPECT_TRUE(contains(r.body, "TEXTO-TIPEADO"));
    EXPECT_TRUE(db().get_consultas_paciente("Gina", kAna).empty());
}

// Editing a consultation with an empty name is refused as creation refuses it; nothing changes.
TEST_F(RegistrosTest, EditingAConsultationToAnEmptyNameIsRefused) {
    const long long id = nueva_consulta(*ana_, "Hilda", {{"motivo", "antes"}});
    const HttpResult r = ana_->post_form("/consulta/" + std::to_string(id) + "/editar",
                                         {{"nombre", "   "}, {"motivo", "TIPEADO"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(contains(testing::shown_flashes(r.body), "El nombre del paciente es requerido"));
    EXPECT_TRUE(contains(r.body, "TIPEADO"));
    EXPECT_TRUE(contains(r.body, "action=\"/consulta/" + std::to_string(id) + "/editar\""));
    const json fila = db().get_consulta_by_id(id);
    EXPECT_EQ(fila["nombre"], "Hilda");
    EXPECT_EQ(fila["motivo"], "antes");
    // The refusal has to come before the history is written: a version here would record a change
    // that did not take place.
    EXPECT_TRUE(db().get_versiones(id).empty());
}

// An upload whose list cannot be saved leaves no file behind.
TEST_F(RegistrosTest, AFailedUploadRemovesTheWrittenFile) {
    const long long id = nueva_consulta(*ana_, "Irma");
    // This first upload must come before the trigger, which would refuse it too. It also makes
    // sure the folder exists, since opening a directory iterator on a missing folder throws.
    subir(*ana_, id, "primero");
    db().get_connection([](Database::Connection &c) {
        // Makes SQLite abort updates of the study list and of no other column, so the failure
        // comes at the step where the list is saved.
        c.execute("CREATE TRIGGER sin_estudios BEFORE UPDATE OF estudios_path ON historia_clinica "
                  "BEGIN SELECT RAISE(ABORT, 'lista no guardada'); END");
    });
    // The entries are counted before and after with a new iterator, because a directory iterator
    // can be walked just once.
    const auto antes = std::distance(fs::directory_iterator(estudios()), fs::directory_iterator());
    const HttpResult r =
        ana_->post_multipart("/consulta/" + std::to_string(id) + "/estudios/subir", {},
                             {{"archivo", "b.pdf", "application/pdf", "segundo"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(contains(r.json().value("message", ""), "Error al subir archivo: "));
    EXPECT_EQ(std::distance(fs::directory_iterator(estudios()), fs::directory_iterator()), antes);
}

// A document handed to a patient names the clinic by its name; the id only when none is known.
TEST_F(RegistrosTest, ConsultationPdfNamesTheClinicByItsName) {
    struct Case {
        json extra;
        std::string lugar;
    };
    const std::vector<Case> cases = {
        {{{"active_clinica_nombre", "Clínica del Sol"}}, "Lugar que la extiende: Clínica del Sol"},
        {{{"active_clinica_nombre", ""}}, "Lugar que la extiende: c7"},
    };
    testing::TempDir tmp;
    for (const auto &c : cases) {
        auto doctor = server().client_as(kAna, "medico", "c7", c.extra);
        // Created directly in clinic c7 instead of with nueva_consulta, whose lookup goes to the
        // database db() is on at that moment. The doctor's session is for c7 as well, so the PDF
        // route finds the consultation there.
        const long long id = as_clinic("c7", [&] {
            return db().crear_consulta({{"nombre", "Julia"}, {"usuario", kAna}});
        });
        // This request does not go through the signed-in client, so its session cookie is passed
        // by hand; without it the route would see a visitor.
        const HttpResult pdf =
            testing::raw_get(server().port(), "/consulta/" + std::to_string(id) + "/pdf",
                             {{"Cookie", "session=" + *doctor->cookie("session")}});
        ASSERT_EQ(pdf.status, 200);
        const std::string text = testing::pdf_text(pdf.body, tmp.path());
        EXPECT_TRUE(contains(text, c.lugar)) << text;
    }
}

} // namespace
} // namespace ostrevia
