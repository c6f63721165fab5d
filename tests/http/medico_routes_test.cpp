// The doctor's pages and JSON endpoints against the real application: main paths, ownership
// refusals on every route, upload checks and the clinical PDF downloads.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "clinical/database.hpp"
#include "support/app_fixture.hpp"

namespace ostrevia {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::HttpClient;
using testing::HttpResult;

// The address is both the sign-in name and the ownership key: the tests write it into the
// `usuario` and `medico` columns and read it back from `username` in the download audit, so one
// constant must serve all of these.
const std::string kAna = "ana@x.test";
const std::string kBeto = "beto@x.test";

// Two signed-in doctors of the default clinic, Ana and Beto; the test's own store calls work on
// that clinic's database, as theirs do.
class MedicoRoutesTest : public testing::AppTest {
  protected:
    // The order matters. TMPDIR has to point at `tmp_` before `start` so the application finds it
    // there, and the two clients can only be made once the server is running.
    void SetUp() override {
        // Uploads wait in the system's temporary folder: this test's own, to look into.
        const char *old = std::getenv("TMPDIR");
        // Copied into a string before `setenv`, because the pointer `getenv` returned may stop
        // being valid once the variable is changed.
        if (old)
            old_tmpdir_ = old;
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
        start({.env = {{"SECRET_KEY", "clave-de-prueba"}}});
        ana_ = client_for(kAna, "medico");
        beto_ = client_for(kBeto, "medico");
        work_in_clinic("default");
    }
    // Undoes `SetUp` in reverse: the clients go before the server they talk to, and TMPDIR is put
    // back only after the base class has shut down. A variable that did not exist before is
    // removed again, not left as an empty string, so later tests in the process see the
    // environment they would have had.
    void TearDown() override {
        ana_.reset();
        beto_.reset();
        AppTest::TearDown();
        if (old_tmpdir_)
            ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    // Signs in a new client with its own session on the default clinic. `extra` is passed on to
    // the sign-in; the PostgreSQL test uses it to send `db_url`.
    std::unique_ptr<HttpClient> client_for(const std::string &user, const std::string &role,
                                           const json &extra = json::object()) {
        return server().client_as(user, role, "default", extra);
    }

    // The flash messages of the next page that shows them.
    static std::string flashes_shown_to(HttpClient &c) {
        // The page is fetched with the session of `c`, so pass the client whose own request left
        // the message: Beto's refusal is read with `beto_`, not with `ana_`.
        return testing::shown_flashes(c.get("/pacientes/nuevo").body);
    }

    // Creates a consultation through the real form and returns its id. The redirect does not
    // supply the id, so it is looked up as the highest one stored under `nombre`, whoever the
    // doctor is. That holds for two doctors with a patient of the same name as long as calls
    // follow one another; two at once with one name could get each other's id. `db()` must point
    // at the database the client writes to. `campos` is a copy, so adding the name leaves the
    // caller's list alone.
    long long nueva_consulta(HttpClient &c, const std::string &nombre,
                             std::vector<std::pair<std::string, std::string>> campos = {}) {
        campos.emplace_back("nombre", nombre);
        const HttpResult r = c.post_form("/consulta/nueva", campos);
        EXPECT_EQ(r.status, 302) << r.body;
        // The newest consultation of that name is the first of the patient's list.
        const auto rows = db().get_connection([&](Database::Connection &conn) {
            return conn.execute("SELECT MAX(id) FROM historia_clinica WHERE nombre = ?", {nombre})
                .fetchall();
        });
        return rows.at(0)[0].as_int();
    }

    // Races eight uploads against one deletion on the same consultation. All of them rewrite one
    // comma-separated list, so a request that read the list, changed it and wrote it back without
    // regard to the others would drop a new name or bring the deleted one back. The checks
    // afterwards look for both outcomes.
    void run_simultaneous_uploads(HttpClient &c0, long long id, const json &extra) {
        const std::string base = "/consulta/" + std::to_string(id) + "/estudios";
        const HttpResult first =
            c0.post_multipart(base + "/subir", {}, {{"archivo", "a.png", "image/png", "a"}});
        const std::string quitar = first.json()["filename"];
        // Sized before any thread starts: each thread writes its own element and the vector never
        // reallocates, so no lock is needed.
        std::vector<std::string> names(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < names.size(); ++i) {
            // `i` is captured by value because the loop goes on changing it while the threads run;
            // the rest can be taken by reference since all threads are joined before this function
            // returns.
            threads.emplace_back([&, i] {
                auto c = client_for(kAna, "medico", extra);
                // An answer without `filename`, such as a refusal, leaves an empty string here,
                // and the check after the join reports it.
                names[i] =
                    c->post_multipart(base + "/subir", {}, {{"archivo", "e.png", "image/png", "x"}})
                        .json()
                        .value("filename", "");
            });
        }
        threads.emplace_back([&] {
            client_for(kAna, "medico", extra)->post_form(base + "/" + quitar + "/eliminar", {});
        });
        // The names and the stored list may only be read once every thread has ended.
        for (auto &t : threads)
            t.join();
        const std::string lista = estudios_de(id);
        for (const auto &n : names) {
            // This has to come before the search: an empty string is found at position 0 of any
            // text, so a failed upload would otherwise pass as listed. The ASSERT leaves this
            // helper only, not the test that called it.
            ASSERT_FALSE(n.empty());
            EXPECT_NE(lista.find(n), std::string::npos) << n << " falta en " << lista;
        }
        // The deletion must hold in both places, the list and the disk. An upload that had read
        // the list before the deletion and saved it afterwards would put this name back.
        EXPECT_EQ(lista.find(quitar), std::string::npos);
        EXPECT_FALSE(fs::exists(config().UPLOAD_FOLDER + "/estudios/" + quitar));
    }

    // The stored list of a consultation's files, read from the database and not from a page. A
    // null column becomes "", so callers can treat a consultation without studies as an empty
    // list.
    std::string estudios_de(long long id) {
        const json c = db().get_consulta_by_id(id);
        return c["estudios_path"].is_null() ? "" : c["estudios_path"].get<std::string>();
    }

    testing::TempDir tmp_;
    // Empty when TMPDIR was not set at all, which `TearDown` must tell apart from a variable set
    // to an empty value.
    std::optional<std::string> old_tmpdir_;
    // Held by pointer because they can only be built in `SetUp`, after the server has its port,
    // and have to be destroyed in `TearDown`, before the server stops.
    std::unique_ptr<HttpClient> ana_, beto_;
};

// Two refusals are told apart: a visitor without a session is sent to the sign-in page, while a
// signed-in user of another role gets a plain 403. The admin role gives no way into the doctor's
// pages either.
TEST_F(MedicoRoutesTest, OnlyDoctorsGetIn) {
    HttpClient anon(server().port());
    const HttpResult r = anon.get("/dashboard");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/iniciosesion");
    for (const char *role : {"secretaria", "admin"}) {
        auto c = client_for("otra@x.test", role);
        for (const char *path : {"/dashboard", "/pacientes", "/api/pacientes/buscar?q=a",
                                 "/api/pacientes/lista", "/consulta/nueva"}) {
            EXPECT_EQ(c->get(path).status, 403) << role << " " << path;
        }
    }
    const HttpResult page = ana_->get("/dashboard");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("href=\"/pacientes\""), std::string::npos); // navigation link
}

// Long lists: the server draws the first 100 rows (with a note for browsers without JavaScript
// when there are more) and the page's script reads the whole list from /api/pacientes/lista.
TEST_F(MedicoRoutesTest, PatientListsDrawTheirFirstRowsAndServeTheWholeListAsJson) {
    // The rows run from Paciente 000 to Paciente 149 with `nro_id` 1000 to 1149, so a row's number
    // can be worked out from its name. The fixed date lets the last row be compared whole further
    // down.
    db().get_connection([&](Database::Connection &c) {
        for (int i = 0; i < 150; ++i) {
            char nombre[32];
            std::snprintf(nombre, sizeof nombre, "Paciente %03d", i);
            c.execute("INSERT INTO historia_clinica (nombre, usuario, nro_id, es_solo_paciente, "
                      "fecha_registro) "
                      "VALUES (?, ?, ?, 1, '2024-01-02 03:04:05')",
                      {std::string(nombre), kAna, std::to_string(1000 + i)});
        }
    });
    // The 151st patient, whose name would close a script block if it were written raw. It takes
    // the first row, as `filas[0]` shows below, so Paciente 000 to 098 fill rows 2 to 100 and
    // Paciente 099 is the first one left out.
    db().crear_paciente(
        {{"nombre", "</script><script>alert(1)</script>"}, {"usuario", kAna}, {"email", "x@y.z"}});
    const char *nota = "La lista completa necesita JavaScript.";
    for (const char *path : {"/dashboard", "/pacientes"}) {
        const std::string page = ana_->get(path).body;
        EXPECT_NE(page.find("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"),
                  std::string::npos)
            << path;
        EXPECT_NE(page.find(">Paciente 098<"), std::string::npos) << path; // the 100th row
        // Searched without the surrounding tag signs on purpose: the name must not appear anywhere
        // in the page, embedded data included.
        EXPECT_EQ(page.find("Paciente 099"), std::string::npos) << path;
        EXPECT_NE(page.find(nota), std::string::npos) << path;
        EXPECT_EQ(page.find("<script>alert"), std::string::npos) << path;
        // The data block in the page carries just the address of the list and the case flag, not
        // the patients themselves.
        EXPECT_NE(
            page.find(
                "id=\"lista-pacientes-datos\">{\"url\":\"/api/pacientes/lista?estado=activo\","
                "\"distingue_mayusculas\":false}"),
            std::string::npos)
            << path;
    }
    EXPECT_EQ(beto_->get("/dashboard").body.find(nota), std::string::npos); // a short list is whole

    const json lista = ana_->get("/api/pacientes/lista").json();
    // `campos` gives the meaning of each position in a row: the rows are plain arrays without
    // keys, so a change in this order changes what every index below refers to.
    EXPECT_EQ(lista["campos"], json({"nombre", "nro_id", "contacto", "email", "ultima_consulta"}));
    EXPECT_EQ(lista["distingue_mayusculas"], false);
    ASSERT_EQ(lista["filas"].size(), 151u);
    // The date at position 4 is set when the test runs, so it is taken from the answer itself and
    // not really checked. The store's own creation call leaves a missing `contacto` as "" but a
    // missing `nro_id` as null; the rows inserted by SQL keep null in both `contacto` and `email`.
    EXPECT_EQ(lista["filas"][0], json({"</script><script>alert(1)</script>", nullptr, "", "x@y.z",
                                       lista["filas"][0][4]}));
    EXPECT_EQ(lista["filas"][150],
              json({"Paciente 149", "1149", nullptr, nullptr, "2024-01-02 03:04:05"}));
    // The same patients, in the same order, as the search API's whole list.
    const json todos = ana_->get("/api/pacientes/buscar").json();
    // Must stop the test on a mismatch, since the loop below uses this size to index both lists.
    ASSERT_EQ(todos.size(), 151u);
    for (std::size_t i = 0; i < todos.size(); ++i)
        EXPECT_EQ(lista["filas"][i][0], todos[i]["nombre"]);
    // No match gives an empty array, not null or an error, both for a state without patients and
    // for a doctor without any.
    EXPECT_EQ(ana_->get("/api/pacientes/lista?estado=exportado").json()["filas"], json::array());
    EXPECT_EQ(beto_->get("/api/pacientes/lista").json()["filas"], json::array());
}

// Follows one patient through creation, reading, search and renaming, with Beto trying the same
// addresses along the way. The name mixes markup, an ampersand and an accent, so each output has
// to escape it in its own manner and each address has to encode it.
TEST_F(MedicoRoutesTest, PatientLifecycleThroughThePages) {
    // (the patient page takes one path segment, so this name has no "/")
    const std::string nombre = "<img src=x onerror=alert(1)> & Cía";
    // Required name; the typed data come back in the form.
    HttpResult r =
        ana_->post_form("/pacientes/nuevo", {{"nombre", "   "}, {"contacto", "555-TIPEADO"}});
    // A refused form comes back as a normal page with status 200; only a saved one redirects.
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("El nombre del paciente es requerido"), std::string::npos);
    EXPECT_NE(r.body.find("555-TIPEADO"), std::string::npos);

    // The spaces around the name and the number are there to be trimmed: the data API below must
    // return both without them.
    r = ana_->post_form("/pacientes/nuevo", {{"nombre", "  " + nombre + "  "},
                                             {"nro_id", " 30111222 "},
                                             {"sexo", "Femenino"},
                                             {"obra_social", "OSDE"}});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/pacientes");
    const std::string lista = ana_->follow(r).body;
    EXPECT_NE(lista.find("Paciente registrado exitosamente"), std::string::npos);
    EXPECT_NE(lista.find("&lt;img src=x onerror=alert(1)&gt; &amp; Cía"), std::string::npos);
    EXPECT_EQ(lista.find("<img src=x"), std::string::npos);

    // The name as one path segment, byte by byte: `<` is %3C, a space is %20, and í takes two
    // bytes in UTF-8, %C3%AD.
    const std::string enc = "%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%20%26%20C%C3%ADa";
    r = ana_->get("/paciente/" + enc);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("30111222"), std::string::npos);
    EXPECT_EQ(r.body.find("<img src=x"), std::string::npos);
    EXPECT_EQ(beto_->get("/paciente/" + enc).status, 302); // not his patient

    // Data API: twelve keys plus found; another doctor gets found = false only.
    json d = ana_->get("/api/pacientes/datos/" + enc).json();
    EXPECT_EQ(d["found"], true);
    EXPECT_EQ(d.size(), 13u);
    EXPECT_EQ(d["nombre"], nombre);
    EXPECT_EQ(d["nro_id"], "30111222");
    // The whole object is compared, so any extra key that told Beto something about Ana's patient
    // would fail the test.
    EXPECT_EQ(beto_->get("/api/pacientes/datos/" + enc).json(), json({{"found", false}}));

    // Search: five keys with a query, ten without.
    const json con_q = ana_->get("/api/pacientes/buscar?q=C").json();
    ASSERT_EQ(con_q.size(), 1u);
    EXPECT_EQ(con_q[0].size(), 5u);
    // %20 decodes to a single space, which counts as no query at all and so brings the ten-key
    // form of the answer.
    const json sin_q = ana_->get("/api/pacientes/buscar?q=%20").json();
    ASSERT_EQ(sin_q.size(), 1u);
    EXPECT_EQ(sin_q[0].size(), 10u);
    EXPECT_EQ(beto_->get("/api/pacientes/buscar?q=C").json().size(), 0u);

    // Edit renames; an empty name is refused.
    r = ana_->post_form("/pacientes/" + enc + "/editar", {{"nombre", ""}});
    EXPECT_NE(r.body.find("El nombre del paciente es requerido"), std::string::npos);
    r = ana_->post_form("/pacientes/" + enc + "/editar",
                        {{"nombre", " Ana Renombrada "}, {"nro_id", "1"}});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/paciente/Ana Renombrada");
    // The old name must find nothing: the edit moves the patient to the new name and leaves no row
    // behind under the previous one.
    EXPECT_EQ(ana_->get("/api/pacientes/datos/" + enc).json()["found"], false);
    EXPECT_EQ(beto_->get("/pacientes/Ana%20Renombrada/editar").status, 302);
    // Beto is told that the patient was not found, not that access is denied, so the message does
    // not reveal that another doctor has someone of that name.
    EXPECT_NE(flashes_shown_to(*beto_).find("Paciente no encontrado"), std::string::npos);
}

// The slash in the name goes into the address as it is, so these routes have to take everything
// between `/pacientes/` and the final action as the name. Archiving is then checked from both
// doctors' sides.
TEST_F(MedicoRoutesTest, NamesWithSlashWorkInTheMultiSegmentRoutes) {
    const std::string nombre = "Pérez/Gómez, Juan \"Juancho\"";
    nueva_consulta(*ana_, nombre, {{"motivo", "Control"}});
    const std::string path = "/pacientes/P%C3%A9rez/G%C3%B3mez%2C%20Juan%20%22Juancho%22";
    EXPECT_EQ(ana_->get(path + "/editar").status, 200);
    // The download name reaches the browser with its letters; what could make a path does not.
    const HttpResult raw = testing::raw_get(server().port(), path + "/descargar_historia",
                                            {{"Cookie", "session=" + *ana_->cookie("session")}});
    EXPECT_EQ(raw.status, 200);
    EXPECT_EQ(raw.header("content-type"), "application/pdf");
    EXPECT_NE(raw.header("content-disposition").find("attachment"), std::string::npos);
    // Accents stay, percent-encoded; the slash, comma, spaces and quotes each become one
    // underscore. That is why `Gómez, Juan` has two in a row, one for the comma and one for the
    // space.
    EXPECT_NE(raw.header("content-disposition")
                  .find("filename*=UTF-8''Historia_Clinica_Completa_P%C3%A9rez_G%C3%B3mez__Juan__"
                        "Juancho_.pdf"),
              std::string::npos)
        << raw.header("content-disposition");
    // No clinical document stays behind in the temporary folder once it was sent.
    auto left_on_disk = [&] {
        // Looks through the test's own temporary folder, which works because `SetUp` pointed
        // TMPDIR there. Folders are skipped, so an empty `ostrevia_pdfs` directory is allowed;
        // returning paths makes a failed comparison print what was left.
        std::vector<std::string> files;
        for (const auto &e : fs::recursive_directory_iterator(tmp_.path())) {
            if (e.is_regular_file() &&
                e.path().string().find("ostrevia_pdfs") != std::string::npos) {
                files.push_back(e.path().string());
            }
        }
        return files;
    };
    EXPECT_EQ(left_on_disk(), std::vector<std::string>{});
    // Export archives only this doctor's rows and leads on to the download.
    nueva_consulta(*beto_, nombre);
    const HttpResult r = ana_->post_form(path + "/exportar", {});
    EXPECT_EQ(r.status, 302);
    // (the test client shows the Location decoded)
    EXPECT_EQ(r.header("location"), "/pacientes/Pérez/Gómez, Juan \"Juancho\"/descargar_historia");
    const HttpResult pdf = ana_->follow(r);
    EXPECT_EQ(pdf.status, 200);
    EXPECT_EQ(left_on_disk(), std::vector<std::string>{});
    // The reason for the visit still prints after the export: archiving moves the patient to
    // another list but keeps the consultation readable.
    EXPECT_NE(testing::pdf_text(pdf.body, tmp_.path()).find("Control"), std::string::npos);
    EXPECT_NE(ana_->get("/pacientes?estado=exportado").body.find("Juancho"), std::string::npos);
    EXPECT_EQ(ana_->get("/pacientes").body.find("Juancho"), std::string::npos);
    EXPECT_NE(beto_->get("/pacientes").body.find("Juancho"), std::string::npos);
    // An unknown patient leads back to the list, not to a download.
    EXPECT_EQ(ana_->post_form("/pacientes/Nadie/exportar", {}).header("location"), "/pacientes");
}

TEST_F(MedicoRoutesTest, ConsultationPagesAndComparisonStayWithTheirDoctor) {
    // Two doctors with a patient of the same name.
    const long long vieja = nueva_consulta(
        *ana_, "Juan Pérez", {{"motivo", "Primera visita"}, {"diagnostico", "Gripe"}});
    const long long nueva =
        nueva_consulta(*ana_, "Juan Pérez", {{"motivo", "Control"}, {"diagnostico", "Alta"}});
    // The text marks Beto's data: wherever it shows up in one of Ana's pages, something has
    // leaked.
    const long long ajena = nueva_consulta(*beto_, "Juan Pérez", {{"motivo", "SECRETO DE BETO"}});

    HttpResult r = ana_->get("/consulta/" + std::to_string(vieja));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Primera visita"), std::string::npos);

    r = ana_->get("/comparar/" + std::to_string(vieja));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Control"), std::string::npos);
    EXPECT_EQ(r.body.find("SECRETO DE BETO"), std::string::npos);
    // Beto's consultation for the same patient name was created after this one, so the message
    // that there is no later consultation shows that the comparison looks only among the doctor's
    // own.
    r = ana_->get("/comparar/" + std::to_string(nueva));
    EXPECT_NE(r.body.find("no hay una consulta posterior"), std::string::npos);
    EXPECT_EQ(r.body.find("Primera visita"), std::string::npos);

    // Every page route refuses another doctor's consultation and a missing one.
    const std::string a = std::to_string(ajena);
    // `path` addresses Beto's consultation and `ajena` is the message expected for it; `falta` is
    // the same route with an id that does not exist, or empty when that case is checked
    // separately.
    struct Case {
        std::string path;
        std::string ajena, falta;
    };
    const std::vector<Case> pages = {
        {"/consulta/" + a, "No tiene permisos para ver esta consulta", "/consulta/99999"},
        {"/consulta/" + a + "/editar", "No tiene permisos para editar esta consulta",
         "/consulta/99999/editar"},
        {"/comparar/" + a, "No tiene permisos", "/comparar/99999"},
        {"/consulta/" + a + "/estudios/x.pdf", "No tiene permisos para ver este archivo",
         "/consulta/99999/estudios/x.pdf"},
        {"/consulta/" + a + "/pdf", "No tiene permisos para ver esta consulta", ""},
    };
    for (const auto &c : pages) {
        r = ana_->get(c.path);
        EXPECT_EQ(r.status, 302) << c.path;
        EXPECT_EQ(r.header("location"), "/dashboard") << c.path;
        // Read within each round, so that the message is matched with the request that caused it.
        const std::string shown = flashes_shown_to(*ana_);
        EXPECT_NE(shown.find(c.ajena), std::string::npos) << c.path;
        EXPECT_EQ(shown.find("SECRETO"), std::string::npos);
        if (!c.falta.empty()) {
            r = ana_->get(c.falta);
            EXPECT_EQ(r.header("location"), "/dashboard") << c.falta;
            EXPECT_NE(flashes_shown_to(*ana_).find("Consulta no encontrada"), std::string::npos)
                << c.falta;
        }
    }
    // Separate from the table because this route answers a missing consultation by leading to the
    // patient list, not to the dashboard.
    EXPECT_EQ(ana_->get("/consulta/99999/pdf").header("location"), "/pacientes");
    // The form is complete and has a valid name, so nothing but the ownership check can turn it
    // down; the database is then read to prove that the text did not change.
    r = ana_->post_form("/consulta/" + a + "/editar", {{"nombre", "Robado"}, {"motivo", "x"}});
    EXPECT_EQ(r.header("location"), "/dashboard");
    EXPECT_EQ(db().get_consulta_by_id(ajena)["motivo"], "SECRETO DE BETO");

    // JSON routes: 403 for another doctor's consultation, 404 for a missing one; nothing changes.
    for (const std::string path :
         {"/consulta/{}/eliminar", "/consulta/{}/estudios/x.pdf/eliminar"}) {
        // Fills the id into a copy of the route: with "7", `/consulta/{}/eliminar` becomes
        // `/consulta/7/eliminar`. The template stays intact for the second call.
        auto at = [&](const std::string &id) {
            std::string p = path;
            return p.replace(p.find("{}"), 2, id);
        };
        r = ana_->post_form(at(a), {});
        // For the study route this also fixes the order of the checks. `x.pdf` is in no list, and
        // an unlisted file in one's own consultation is answered with success, so a 403 here means
        // that ownership was looked at first.
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.json(), json({{"success", false}, {"message", "No tiene permisos"}}));
        r = ana_->post_form(at("99999"), {});
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.json(), json({{"success", false}, {"message", "Consulta no encontrada"}}));
    }
    r = ana_->post_multipart("/consulta/" + a + "/estudios/subir", {},
                             {{"archivo", "a.pdf", "application/pdf", "x"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_FALSE(db().get_consulta_by_id(ajena).is_null());

    // Edit, then delete with the JSON answer that leads back to the patient.
    r = ana_->post_form("/consulta/" + std::to_string(nueva) + "/editar",
                        {{"nombre", "Juan Pérez"}, {"motivo", "Control anual"}});
    EXPECT_EQ(r.header("location"), "/consulta/" + std::to_string(nueva));
    EXPECT_EQ(db().get_consulta_by_id(nueva)["motivo"], "Control anual");
    r = ana_->post_form("/consulta/" + std::to_string(nueva) + "/eliminar", {});
    EXPECT_EQ(r.status, 200);
    // The address sits in the JSON body, where the test client does not decode it, so here it
    // appears percent-encoded, unlike the Location headers above.
    EXPECT_EQ(r.json(), json({{"success", true}, {"redirect", "/paciente/Juan%20P%C3%A9rez"}}));
    EXPECT_TRUE(db().get_consulta_by_id(nueva).is_null());
}

TEST_F(MedicoRoutesTest, NewConsultationRequiresAName) {
    const HttpResult r =
        ana_->post_form("/consulta/nueva", {{"nombre", "  "}, {"motivo", "TEXTO-TIPEADO"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("El nombre del paciente es requerido"), std::string::npos);
    // Unlike the new patient form, this one does not give back what was typed when the name is
    // missing.
    EXPECT_EQ(r.body.find("TEXTO-TIPEADO"), std::string::npos);
    const HttpResult form = ana_->get("/consulta/nueva?paciente=Ana%20%3Cb%3E");
    EXPECT_NE(form.body.find("value=\"Ana &lt;b&gt;\""), std::string::npos);
    EXPECT_NE(form.body.find("\"nombre_paciente\":\"Ana \\u003cb\\u003e\""), std::string::npos);
}

// Goes through the life of uploaded files: refusals first, then storing and viewing, and finally
// removal, including names that belong to another consultation and files already missing from
// disk.
TEST_F(MedicoRoutesTest, StudyUploadViewAndDelete) {
    const long long id = nueva_consulta(*ana_, "Estudios");
    const std::string base = "/consulta/" + std::to_string(id) + "/estudios";
    struct Bad {
        std::vector<testing::FilePart> files;
        int status;
        std::string message;
    };
    // `.tif` is refused although `.tiff` is accepted below, and for `informe.pdf.exe` the last
    // extension decides. A file sent under another field name counts as no file at all.
    const std::vector<Bad> bad = {
        {{{"otro", "a.pdf", "application/pdf", "x"}}, 400, "No se envió ningún archivo"},
        {{{"archivo", "placa.tif", "image/tiff", "x"}},
         400,
         "Tipo de archivo no permitido. Use: PDF, JPG, PNG"},
        {{{"archivo", "informe.pdf.exe", "application/octet-stream", "x"}},
         400,
         "Tipo de archivo no permitido. Use: PDF, JPG, PNG"},
    };
    for (const auto &b : bad) {
        const HttpResult r = ana_->post_multipart(base + "/subir", {}, b.files);
        EXPECT_EQ(r.status, b.status) << b.message << " " << r.body;
        EXPECT_EQ(r.json(), json({{"success", false}, {"message", b.message}}));
    }
    // What a browser sends for an empty file control: a file part whose name is "".
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"nota\"\r\n\r\nhola\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"archivo\"; filename=\"\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n\r\n--XyZ--\r\n";
    HttpResult vacio = ana_->post_body(base + "/subir", body, "multipart/form-data; boundary=XyZ");
    EXPECT_EQ(vacio.status, 400);
    EXPECT_EQ(vacio.json(),
              json({{"success", false}, {"message", "No se seleccionó ningún archivo"}}));
    // A form with only a text field gives a different message from the empty file control above:
    // here no file part arrived, there one arrived without a name.
    vacio = ana_->post_body(
        base + "/subir",
        "--XyZ\r\nContent-Disposition: form-data; name=\"nota\"\r\n\r\nhola\r\n--XyZ--\r\n",
        "multipart/form-data; boundary=XyZ");
    EXPECT_EQ(vacio.status, 400);
    EXPECT_EQ(vacio.json(), json({{"success", false}, {"message", "No se envió ningún archivo"}}));
    // None of the refused uploads may have left an entry in the list.
    EXPECT_EQ(estudios_de(id), "");

    // `ext` is the ending expected on the stored name and `type` the content type expected when
    // the file is viewed.
    struct Good {
        std::string upload, ext, type;
    };
    // Of the sent name only the extension survives, with its case, so the folders in
    // `../../informe.pdf` disappear. `é.png` is accepted but stored without an ending, and is
    // therefore served as a generic binary. Every upload declares the generic type, so the types
    // listed here cannot come from the browser's claim.
    const std::vector<Good> good = {
        {"Radiografía TÓRAX.JPG", ".JPG", "image/jpeg"},
        {"../../informe.pdf", ".pdf", "application/pdf"},
        {"eco.jpeg", ".jpeg", "image/jpeg"},
        {"x.gif", ".gif", "image/gif"},
        {"y.bmp", ".bmp", "image/bmp"},
        {"z.tiff", ".tiff", "image/tiff"},
        {"é.png", "", "application/octet-stream"},
    };
    std::vector<std::string> stored;
    for (const auto &g : good) {
        const std::string content = "contenido de " + g.upload;
        const HttpResult r = ana_->post_multipart(
            base + "/subir", {}, {{"archivo", g.upload, "application/octet-stream", content}});
        ASSERT_EQ(r.status, 200) << r.body;
        const json j = r.json();
        EXPECT_EQ(j["success"], true);
        EXPECT_EQ(j["message"], "Archivo subido exitosamente");
        const std::string name = j["filename"];
        // The stored name is the consultation id, an underscore, 32 lowercase hex digits and the
        // extension. The dot of the extension is escaped first, since in a pattern it would match
        // any character.
        EXPECT_TRUE(
            std::regex_match(name, std::regex(std::to_string(id) + "_[0-9a-f]{32}" +
                                              std::regex_replace(g.ext, std::regex("\\."), "\\."))))
            << g.upload << " -> " << name;
        const std::string file = config().UPLOAD_FOLDER + "/estudios/" + name;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        // The mask removes the file type bits and leaves the permissions: only the account that
        // runs the server may read or write the file.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const HttpResult view = ana_->get(base + "/" + name);
        EXPECT_EQ(view.status, 200);
        EXPECT_EQ(view.body, content);
        EXPECT_EQ(view.header("content-type"), g.type) << name;
        // `rfind` from position 0 can only match at the start, so this checks that the header
        // begins with `inline` and the browser shows the file rather than saving it.
        EXPECT_EQ(view.header("content-disposition").rfind("inline", 0), 0u);
        stored.push_back(name);
    }
    struct stat st {};
    ASSERT_EQ(::stat((config().UPLOAD_FOLDER + "/estudios").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The list must hold the names in upload order, joined by commas without spaces.
    std::string expected;
    for (const auto &s : stored)
        expected += (expected.empty() ? "" : ",") + s;
    EXPECT_EQ(estudios_de(id), expected);
    EXPECT_NE(ana_->get("/consulta/" + std::to_string(id)).body.find(stored[0]), std::string::npos);

    // A name outside the list never reaches the disk, even one of an existing file.
    const long long otra = nueva_consulta(*ana_, "Otra");
    // This second consultation is also Ana's, so ownership does not get in the way and the refusal
    // comes from the list of files alone.
    HttpResult r = ana_->get("/consulta/" + std::to_string(otra) + "/estudios/" + stored[0]);
    EXPECT_EQ(r.header("location"), "/consulta/" + std::to_string(otra));
    EXPECT_NE(flashes_shown_to(*ana_).find("Archivo no encontrado en esta consulta"),
              std::string::npos);
    r = ana_->post_form(
        "/consulta/" + std::to_string(otra) + "/estudios/" + stored[0] + "/eliminar", {});
    // Deleting a name that is not in the list answers with success yet changes nothing: the file
    // still belongs to the first consultation and has to stay on disk.
    EXPECT_EQ(r.json(), json({{"success", true}, {"message", "Archivo eliminado"}}));
    EXPECT_TRUE(fs::exists(config().UPLOAD_FOLDER + "/estudios/" + stored[0]));

    // A file gone from disk: view says so, delete still drops the entry.
    fs::remove(config().UPLOAD_FOLDER + "/estudios/" + stored[1]);
    r = ana_->get(base + "/" + stored[1]);
    EXPECT_EQ(r.header("location"), "/consulta/" + std::to_string(id));
    EXPECT_NE(flashes_shown_to(*ana_).find("Archivo no encontrado en el servidor"),
              std::string::npos);
    // Entry 1 has already lost its file and entry 0 still has one; both must give the same answer
    // and leave the list.
    for (std::size_t k : {1u, 0u}) {
        r = ana_->post_form(base + "/" + stored[k] + "/eliminar", {});
        EXPECT_EQ(r.json(), json({{"success", true}, {"message", "Archivo eliminado"}}));
        EXPECT_FALSE(fs::exists(config().UPLOAD_FOLDER + "/estudios/" + stored[k]));
    }
    EXPECT_EQ(estudios_de(id).find(stored[0]), std::string::npos);
    EXPECT_EQ(estudios_de(id).find(stored[1]), std::string::npos);
    // Removing the first two entries must not take their neighbour along.
    EXPECT_NE(estudios_de(id).find(stored[2]), std::string::npos);
}

TEST_F(MedicoRoutesTest, UploadOverTheLimitIsRefusedWith413) {
    const long long id = nueva_consulta(*ana_, "Grande");
    // 16 MiB plus 1 KiB, that is 16,778,240 bytes, so the file by itself is over 16 MiB before the
    // form's own overhead is added.
    const std::string big(16 * 1024 * 1024 + 1024, 'x');
    const HttpResult r =
        ana_->post_multipart("/consulta/" + std::to_string(id) + "/estudios/subir", {},
                             {{"archivo", "grande.pdf", "application/pdf", big}});
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(estudios_de(id), "");
}

TEST_F(MedicoRoutesTest, SimultaneousUploadsAndDeletionsLoseNoEntry) {
    const long long id = nueva_consulta(*ana_, "Concurrente");
    run_simultaneous_uploads(*ana_, id, json::object());
}

POSTGRES_TEST_F(MedicoRoutesTest, SimultaneousUploadsOnPostgresLoseNoEntry) {
    OSTREVIA_REQUIRE_POSTGRES();
    // Declared before the clients so that it is destroyed after them, and it must last through the
    // whole race.
    testing::PgSchema schema;
    // Goes with every sign-in, including those made inside the threads; a client without it would
    // not be directed to this schema.
    const json extra = {{"db_url", schema.dsn()}};
    auto ana_pg = client_for(kAna, "medico", extra);
    auto beto_pg = client_for(kBeto, "medico", extra);
    // Has to come before `nueva_consulta`, whose id lookup and the later list checks read through
    // `db()` and must see the same schema as the clients.
    work_on_database(schema.dsn());
    const long long id = nueva_consulta(*ana_pg, "Concurrente PG");
    EXPECT_EQ(beto_pg->post_form("/consulta/" + std::to_string(id) + "/eliminar", {}).status, 403);
    run_simultaneous_uploads(*ana_pg, id, extra);
}

// The patient's name goes into the name of both clinical PDF downloads, reduced as the PDF's own
// file name is: the name never holds a path.
TEST_F(MedicoRoutesTest, ClinicalPdfDownloadNamesHoldNoPath) {
    // `reducido` is the name after reduction: slashes and backslashes become underscores while
    // dots stay, so `../../x` turns into `.._.._x`, a single file name with no folders.
    struct Case {
        std::string paciente, reducido;
    };
    for (const auto &c : std::vector<Case>{
             {"../../x", ".._.._x"}, {"a/b\\c", "a_b_c"}, {"/etc/passwd", "_etc_passwd"}}) {
        const long long id = nueva_consulta(*ana_, c.paciente, {{"motivo", "Control"}});
        const std::string cookie = "session=" + *ana_->cookie("session");
        const std::vector<std::pair<std::string, std::string>> downloads = {
            {"/consulta/" + std::to_string(id) + "/pdf", "Historia_Clinica_"},
            {"/pacientes/" + web::percent_encode(c.paciente) + "/descargar_historia",
             "Historia_Clinica_Completa_"},
        };
        for (const auto &[path, prefix] : downloads) {
            const HttpResult raw = testing::raw_get(server().port(), path, {{"Cookie", cookie}});
            ASSERT_EQ(raw.status, 200) << path;
            // Compared whole: a name reduced to plain ASCII gets the simple `filename` form,
            // without the `filename*` part that accented names need.
            EXPECT_EQ(raw.header("content-disposition"),
                      "attachment; filename=\"" + prefix + c.reducido + ".pdf\"")
                << path;
        }
    }
}

// Downloads the same document twice and expects two audit rows, so an entry stands for a download
// and not for a document. The name has quotes and accents to test the header, and the reason has
// markup to test the PDF text.
TEST_F(MedicoRoutesTest, ConsultationPdfIsAuditedPerDownload) {
    const long long id =
        nueva_consulta(*ana_, "José \"Pepe\" Núñez", {{"motivo", "Dolor <agudo> & fiebre"}});
    for (int i = 0; i < 2; ++i) {
        const HttpResult raw =
            testing::raw_get(server().port(), "/consulta/" + std::to_string(id) + "/pdf",
                             {{"Cookie", "session=" + *ana_->cookie("session")}});
        ASSERT_EQ(raw.status, 200);
        EXPECT_EQ(raw.header("content-type"), "application/pdf");
        EXPECT_NE(
            raw.header("content-disposition")
                .find("filename*=UTF-8''Historia_Clinica_Jos%C3%A9__Pepe__N%C3%BA%C3%B1ez.pdf"),
            std::string::npos)
            << raw.header("content-disposition");
        const std::string t = testing::pdf_text(raw.body, tmp_.path());
        EXPECT_NE(t.find("Lugar que la extiende: Clínica Principal"), std::string::npos);
        // The signs must print as typed: neither turned into entities nor swallowed as formatting
        // tags.
        EXPECT_NE(t.find("Dolor <agudo> & fiebre"), std::string::npos) << t;
    }
    // Another doctor's attempt writes no entry.
    EXPECT_EQ(beto_->get("/consulta/" + std::to_string(id) + "/pdf").status, 302);
    const json audit = db().get_connection([&](Database::Connection &c) {
        json out = json::array();
        for (const auto &row :
             c.execute("SELECT username, paciente_id, tipo_documento FROM auditoria_descargas")
                 .fetchall()) {
            out.push_back(row.to_json());
        }
        return out;
    });
    // Exactly two also covers Beto's refused request, which would show up as a third row.
    ASSERT_EQ(audit.size(), 2u);
    for (const auto &a : audit) {
        EXPECT_EQ(a["username"], kAna);
        // Despite its name, the column holds the id of the consultation that was downloaded.
        EXPECT_EQ(a["paciente_id"], id);
        EXPECT_EQ(a["tipo_documento"], "Historia Clínica PDF");
    }
}

// Sets up four appointments for today of which just one may be shown, each of the others ruled out
// for a different reason: state, doctor or later hour.
TEST_F(MedicoRoutesTest, DashboardShowsTodaysFirstPendingAppointment) {
    // The date is worked out in local time, in the same year-month-day text form that the `fecha`
    // column stores.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char today[16];
    std::strftime(today, sizeof today, "%Y-%m-%d", &tm);
    auto turno = [&](const std::string &nombre, const std::string &hora, const std::string &estado,
                     const std::string &medico) {
        db().get_connection([&](Database::Connection &c) {
            c.execute("INSERT INTO turnos (paciente_nombre, fecha, hora, estado, medico, "
                      "created_by) VALUES (?, ?, ?, ?, ?, ?)",
                      {nombre, std::string(today), hora, estado, medico, "sec"});
        });
    };
    // The earliest one is already attended and the next belongs to Beto, so the 00:03 appointment
    // is Ana's first pending one. It is expected whatever the hour of the run: a pending
    // appointment is not skipped because its time has passed.
    turno("Atendida Temprano", "00:01", "atendido", kAna);
    turno("Otro Médico", "00:02", "pendiente", kBeto);
    turno("Paciente <Siguiente>", "00:03", "pendiente", kAna);
    turno("Después", "23:59", "pendiente", kAna);
    const std::string body = ana_->get("/dashboard").body;
    EXPECT_NE(body.find("Paciente &lt;Siguiente&gt;"), std::string::npos);
    EXPECT_NE(body.find("00:03"), std::string::npos);
    EXPECT_EQ(body.find("Después"), std::string::npos);
    EXPECT_EQ(body.find("Otro Médico"), std::string::npos);
}

} // namespace
} // namespace ostrevia
