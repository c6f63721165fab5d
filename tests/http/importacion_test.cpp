// Bringing a clinic's patients and appointments in, and taking them out, through the real
// application: upload and preview, the per-line report, skip versus update, repeated imports,
// who may see an import, the refused lines, undo, appointments through the desk's booking check,
// the CSV exports and their round trip, and a patient's record as a ZIP.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <zip.h>

#include "clinical/database.hpp"
#include "db/jobs.hpp"
#include "support/app_fixture.hpp"
#include "support/csv_checks.hpp"
#include "transfer/importacion.hpp"
#include "util/clock.hpp"
#include "util/csv_reader.hpp"
#include "web/http.hpp"

namespace ostrevia {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::FilePart;
using testing::HttpClient;
using testing::HttpResult;

// Drives an import from upload to undo over HTTP and then looks at the database, the files and the
// CSV answers it leaves. subir() posts a file and gets an id, estado() reads the import's JSON,
// confirmar() sends back the column mapping the server guessed, and esperar() polls until the
// background writing leaves "en_curso". Stored patients must be checked after that wait, not right
// after the POST. paciente(), pacientes_de() and versiones() read the current db(), which the
// PostgreSQL test redirects. The export tests go the other way, from stored rows to CSV or ZIP.
const std::string &kAna = testing::DosMedicosYAdminTest::kAna;
const std::string &kBeto = testing::DosMedicosYAdminTest::kBeto;
const std::string &kAdmin = testing::DosMedicosYAdminTest::kAdmin;
const std::string kSecretaria = "sec@x.test";

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Windows-1252 bytes of a UTF-8 text of Latin-1 letters (what an old spreadsheet saves).
std::string cp1252(const std::string &utf8) {
    // In UTF-8 the letters from U+00C0 to U+00FF are the byte C3 followed by 80 to BF, and adding
    // 0x40 to that second byte gives the one-byte code: "ñ" is C3 B1 and becomes F1. Other bytes
    // are copied as they are, so the text must hold nothing beyond ASCII and those letters.
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c == 0xC3 && i + 1 < utf8.size()) {
            out += static_cast<char>(static_cast<unsigned char>(utf8[++i]) + 0x40);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The entries of a ZIP archive by name (none when it cannot be read).
std::map<std::string, std::string> entradas_zip(const std::string &zip) {
    std::map<std::string, std::string> entradas;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer with the caller: libzip reads from `zip` without freeing it, so that
    // string must live until zip_close.
    zip_source_t *src = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
    zip_t *z = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
    EXPECT_NE(z, nullptr) << "not a ZIP archive";
    if (!z) {
        // libzip takes over the source when the opening succeeds, and zip_close then releases it.
        // After a failed opening it is still ours to free.
        zip_source_free(src);
        return entradas;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        EXPECT_EQ(zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st), 0);
        std::string contenido(st.size, '\0');
        zip_file_t *f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        EXPECT_EQ(zip_fread(f, contenido.data(), st.size), static_cast<zip_int64_t>(st.size));
        zip_fclose(f);
        entradas[st.name] = contenido;
    }
    zip_close(z);
    return entradas;
}

class ImportacionTest : public testing::DosMedicosYAdminTest {
  protected:
    // Uploads `contenido` and gives the import's id ("" when the upload was refused).
    static std::string subir(HttpClient &c, const std::string &ruta, const std::string &contenido,
                             std::vector<std::pair<std::string, std::string>> campos = {}) {
        const HttpResult r =
            c.post_multipart(ruta, campos, {{"archivo", "pacientes.csv", "text/csv", contenido}});
        EXPECT_EQ(r.status, 302) << r.body;
        const std::string loc = r.header("location");
        const std::string prefijo = "/importaciones/";
        // A refused upload is a 302 too, back to the upload page, so the outcome is told by the
        // location: an import's address or another one.
        if (loc.rfind(prefijo, 0) != 0)
            return "";
        return loc.substr(prefijo.size());
    }
    static json estado(HttpClient &c, const std::string &id) {
        const HttpResult r = c.get("/api/importaciones/" + id);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }
    // Confirms with the guessed mapping and waits for the end of the writing.
    static json confirmar(HttpClient &c, const std::string &id,
                          std::vector<std::pair<std::string, std::string>> extra = {}) {
        // The preview's mapeo has one field name per column. They go back as columna_0, columna_1
        // and so on, followed by extra fields such as existentes or historial.
        const json v = estado(c, id);
        std::vector<std::pair<std::string, std::string>> form;
        for (std::size_t i = 0; i < v["mapeo"].size(); ++i)
            form.emplace_back("columna_" + std::to_string(i), v["mapeo"][i].get<std::string>());
        form.insert(form.end(), extra.begin(), extra.end());
        const HttpResult r = c.post_form("/importaciones/" + id + "/confirmar", form);
        EXPECT_EQ(r.status, 302);
        // The 302 can arrive while rows are still being written, so the result is taken from the
        // polled state.
        return esperar(c, id);
    }
    // Reads the state at least once and then about every 20 ms for up to a minute. Any state other
    // than "en_curso" ends the wait, so an import whose confirmation was refused comes back at
    // once as "vista_previa". On a timeout the failure is recorded and the last state returned.
    static json esperar(HttpClient &c, const std::string &id) {
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        json v;
        do {
            v = estado(c, id);
            if (v["estado"] != "en_curso")
                return v;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < limite);
        ADD_FAILURE() << "la importación no terminó: " << v.dump();
        return v;
    }
    json paciente(const std::string &nombre, const std::string &medico) {
        return db().get_paciente_info(nombre, medico);
    }
    long long pacientes_de(const std::string &medico) {
        return static_cast<long long>(db().pacientes_del_medico(medico).size());
    }
    // Tests compare this count before and after a step, so versions left by their own setup do not
    // matter.
    long long versiones() {
        return db().get_connection([](Database::Connection &c) {
            return c.execute("SELECT COUNT(*) FROM historia_clinica_versiones")
                .fetchone()
                .value()[0]
                .as_int();
        });
    }
};

// An old spreadsheet's file: Windows-1252, ";" between fields, Spanish header names.
const std::string kPlanilla =
    cp1252("Apellido y nombre;DNI;Teléfono;F. nac.;Obra social;Columna libre\r\n"
           "Peña, María;20111222;+54 11 5555-0001;03/04/1980;OSDE;x\r\n"
           "Nuñez, José;20333444;;7/8/79;;y\r\n"
           ";20999999;;;;sin nombre\r\n"
           "Gómez, Luis;;;31/02/1990;;fecha imposible\r\n"
           "Peña, María;20111222;;;;repetida\r\n");

TEST_F(ImportacionTest, PreviewReadsTheSpreadsheetAndReportsEachLine) {
    const std::string id = subir(*ana_, "/pacientes/importar", kPlanilla);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.size(), 32u); // random, not a counter
    const json v = estado(*ana_, id);
    EXPECT_EQ(v["estado"], "vista_previa");
    EXPECT_EQ(v["codificacion"], "WINDOWS-1252");
    EXPECT_EQ(v["columnas"], json::parse(R"(["Apellido y nombre","DNI","Teléfono","F. nac.",
                                            "Obra social","Columna libre"])"));
    // The mapping is guessed from the header names: "F. nac." becomes fecha_nac, and "Columna
    // libre", which fits no field, becomes "ignorar".
    EXPECT_EQ(v["mapeo"], json::parse(R"(["nombre","nro_id","contacto","fecha_nac",
                                         "obra_social","ignorar"])"));
    ASSERT_EQ(v["vista_previa"].size(), 5u);
    EXPECT_EQ(v["vista_previa"][0][0], "Peña, María");
    EXPECT_EQ(v["vista_previa"][1][0], "Nuñez, José");
    EXPECT_EQ(v["total"], 5);

    std::map<long long, std::string> errores;
    for (const auto &p : v["problemas"])
        if (p["tipo"] == "error")
            errores[p["linea"].get<long long>()] = p["mensaje"].get<std::string>();
    EXPECT_EQ(errores.size(), 3u) << v["problemas"].dump();
    EXPECT_TRUE(contains(errores[4], "Falta el nombre")) << errores[4];
    EXPECT_TRUE(contains(errores[5], "«31/02/1990» no es una fecha")) << errores[5];
    EXPECT_TRUE(contains(errores[6], "repetido en el archivo (línea 2)")) << errores[6];
    // Checked again with the date column ignored: that line's error goes, the others stay.
    const std::string otra = "?columna_0=nombre&columna_1=nro_id&columna_2=contacto&"
                             "columna_3=ignorar&columna_4=obra_social&columna_5=ignorar";
    const json revisada = ana_->get("/api/importaciones/" + id + otra).json();
    EXPECT_EQ(revisada["mapeo"][3], "ignorar");
    EXPECT_EQ(revisada["errores"], 2) << revisada["problemas"].dump();
    EXPECT_TRUE(contains(ana_->get("/importaciones/" + id + otra).body,
                         "<option value=\"ignorar\" selected>"));
    // A mapping that cannot be used leaves the stored report.
    EXPECT_EQ(ana_->get("/api/importaciones/" + id + "?columna_0=clave").json()["errores"], 3);
    // Nothing is written before the confirmation.
    EXPECT_EQ(pacientes_de(kAna), 0);
}

// The five rows of kPlanilla split into 2 created and 3 refused, and an import with refused lines
// ends as "con_avisos". A second import of the same file finds both patients stored and skips
// them.
TEST_F(ImportacionTest, ConfirmedImportWritesRefusesAndRepeatsSafely) {
    const std::string id = subir(*ana_, "/pacientes/importar", kPlanilla);
    const json fin = confirmar(*ana_, id);
    EXPECT_EQ(fin["estado"], "con_avisos");
    EXPECT_EQ(fin["procesadas"], 5);
    EXPECT_EQ(fin["creados"], 2);
    EXPECT_EQ(fin["rechazados"], 3);
    const json maria = paciente("Peña, María", kAna);
    ASSERT_TRUE(maria.is_object());
    EXPECT_EQ(maria["contacto"], "+54 11 5555-0001");
    // Dates are read day first: 03/04/1980 is 3 April. The two-digit year in 7/8/79 is taken as
    // 1979.
    EXPECT_EQ(maria["fecha_nac"], "1980-04-03");
    EXPECT_EQ(paciente("Nuñez, José", kAna)["fecha_nac"], "1979-08-07");
    // The upload is gone once the import ended; the refused lines are there with their reason.
    const HttpResult rechazados = ana_->get("/importaciones/" + id + "/rechazados.csv");
    ASSERT_EQ(rechazados.status, 200);
    const auto texto = util::to_utf8(rechazados.body).texto;
    const auto filas = util::parse_csv(texto, ',');
    ASSERT_EQ(filas.size(), 4u);
    EXPECT_EQ(filas[0].back(), "motivo");
    EXPECT_EQ(filas[2][0], "Gómez, Luis");
    EXPECT_TRUE(contains(filas[2].back(), "no es una fecha"));
    EXPECT_EQ(db().get_importacion(id)["archivo"], "");

    // The same file again adds nothing.
    const std::string otra = subir(*ana_, "/pacientes/importar", kPlanilla);
    const json v = estado(*ana_, otra);
    EXPECT_EQ(v["existentes"], 2);
    const json otra_vez = confirmar(*ana_, otra);
    EXPECT_EQ(otra_vez["creados"], 0);
    // With no existentes field in the form, matching rows are skipped and not updated.
    EXPECT_EQ(otra_vez["omitidos"], 2);
    EXPECT_EQ(pacientes_de(kAna), 2);
    // Confirming twice starts nothing more.
    ana_->post_form("/importaciones/" + otra + "/confirmar", {{"columna_0", "nombre"}});
    EXPECT_EQ(server().take_flashes(*ana_).back().second, "Esta importación ya fue confirmada.");
    EXPECT_EQ(pacientes_de(kAna), 2);
}

// Existing patients: skipped, or updated without blanking stored fields and with versions kept;
// a document of another patient is reported, never renamed.
TEST_F(ImportacionTest, ExistingPatientsAreSkippedOrUpdated) {
    db().crear_paciente({{"nombre", "Ruiz Ana"},
                         {"usuario", kAna},
                         {"nro_id", "111"},
                         {"email", "ana@correo.test"},
                         {"contacto", "4444"}});
    db().crear_paciente({{"nombre", "Sosa Pedro"}, {"usuario", kAna}, {"nro_id", "222"}});
    // The first line has Ruiz Ana's name and document with a new contacto and an empty email. The
    // second gives document 222, which is Sosa Pedro's, to another name.
    const std::string archivo = "nombre,nro_id,email,contacto\n"
                                "Ruiz Ana,111,,5555\n"
                                "Otro Nombre,222,x@y.test,\n";
    struct Caso {
        const char *existentes;
        const char *contacto;
        long long actualizados, omitidos, versiones_nuevas;
    };
    // The order of the cases matters: skipping leaves 4444 in place, and updating then turns it
    // into 5555. The other way round, the skip would find 5555 already stored.
    for (const Caso &c : {Caso{"omitir", "4444", 0, 1, 0}, Caso{"actualizar", "5555", 1, 0, 1}}) {
        const long long antes = versiones();
        const std::string id = subir(*ana_, "/pacientes/importar", archivo);
        const json fin = confirmar(*ana_, id, {{"existentes", c.existentes}});
        EXPECT_EQ(fin["actualizados"], c.actualizados) << c.existentes;
        EXPECT_EQ(fin["omitidos"], c.omitidos) << c.existentes;
        EXPECT_EQ(fin["rechazados"], 1) << c.existentes;
        const json ana = paciente("Ruiz Ana", kAna);
        EXPECT_EQ(ana["contacto"], c.contacto) << c.existentes;
        EXPECT_EQ(ana["email"], "ana@correo.test") << "an empty cell never blanks a field";
        EXPECT_EQ(versiones() - antes, c.versiones_nuevas) << c.existentes;
        // Neither a new patient nor a rename: the owner of document 222 keeps his name.
        EXPECT_TRUE(paciente("Otro Nombre", kAna).is_null());
        EXPECT_TRUE(paciente("Sosa Pedro", kAna).is_object());
    }
    const std::string id = subir(*ana_, "/pacientes/importar", archivo);
    const json v = estado(*ana_, id);
    // The clash is already named in the preview, so the doctor sees whose document it is before
    // confirming.
    bool reportado = false;
    for (const auto &p : v["problemas"])
        reportado = reportado || contains(p["mensaje"].get<std::string>(), "«Sosa Pedro»");
    EXPECT_TRUE(reportado) << v.dump();
}

// An import is its uploader's and the clinic's administrators' only: anyone else gets 404.
TEST_F(ImportacionTest, OnlyTheUploaderAndTheClinicsAdministratorsReachAnImport) {
    const std::string id = subir(*ana_, "/pacientes/importar", "nombre\nUno\n");
    // An administrator, but of the clinic "otra": the role alone does not open an import.
    auto otra_clinica = server().client_as("admin2@x.test", "admin", "otra");
    for (const std::string &ruta : {"/importaciones/" + id, "/api/importaciones/" + id,
                                    "/importaciones/" + id + "/rechazados.csv"}) {
        // 404 is also the answer for an id that does not exist, so a stranger cannot learn from it
        // that the import is there.
        EXPECT_EQ(beto_->get(ruta).status, 404) << ruta;
        EXPECT_EQ(otra_clinica->get(ruta).status, 404) << ruta;
    }
    EXPECT_EQ(
        beto_->post_form("/importaciones/" + id + "/confirmar", {{"columna_0", "nombre"}}).status,
        404);
    EXPECT_EQ(beto_->post_form("/importaciones/" + id + "/deshacer", {}).status, 404);
    EXPECT_EQ(db().get_importacion(id)["estado"], "vista_previa");
    EXPECT_EQ(admin_->get("/api/importaciones/" + id).status, 200);
    EXPECT_EQ(ana_->get("/importaciones/" + id).status, 200);
    EXPECT_EQ(ana_->get("/api/importaciones/no-existe").status, 404);
    // A desk user cannot upload patients: the guard answers before the body is read.
    auto sec = server().client_as(kSecretaria, "secretaria");
    EXPECT_EQ(sec->post_multipart("/pacientes/importar", {},
                                  {{"archivo", "p.csv", "text/csv", "nombre\nX\n"}})
                  .status,
              403);
    EXPECT_EQ(sec->post_multipart("/admin/importar", {{"medico", kAna}},
                                  {{"archivo", "p.csv", "text/csv", "nombre\nX\n"}})
                  .status,
              403);
}

// An upload never confirmed, and a refused-lines file, are gone a day later.
TEST_F(ImportacionTest, LeftoversExpireAfterADay) {
    // Two leftovers of different kinds: an upload still in preview, and a finished import whose
    // one row has a bad date and so left a refused-lines file.
    const std::string vieja = subir(*ana_, "/pacientes/importar", "nombre\nUno\n");
    const std::string hecha = subir(*ana_, "/pacientes/importar", "nombre,fecha_nac\nDos,x\n");
    ASSERT_EQ(confirmar(*ana_, hecha)["rechazados"], 1);
    const fs::path carpeta = fs::path(config().UPLOAD_FOLDER) / "importaciones";
    const fs::path subida = carpeta / (vieja + ".csv");
    const fs::path rechazados = carpeta / (hecha + "_rechazados.csv");
    ASSERT_TRUE(fs::exists(subida));
    ASSERT_TRUE(fs::exists(rechazados));
    // 25 hours is just past the day allowed. Both the files' times and the rows' creada are set
    // back, so the test does not depend on which of the two the expiry looks at.
    const auto antes = fs::file_time_type::clock::now() - std::chrono::hours(25);
    fs::last_write_time(subida, antes);
    fs::last_write_time(rechazados, antes);
    db().get_connection([&](Database::Connection &c) {
        c.execute("UPDATE importaciones SET creada = '2000-01-01 00:00:00'");
    });
    // This upload gives the application its occasion to expire old imports: no other request comes
    // between the backdating and the checks.
    subir(*ana_, "/pacientes/importar", "nombre\nTres\n");
    EXPECT_FALSE(fs::exists(subida));
    EXPECT_FALSE(fs::exists(rechazados));
    // The unconfirmed import goes together with its file. The confirmed one loses its
    // refused-lines file but keeps its row, though that row was set back in time too.
    EXPECT_EQ(ana_->get("/api/importaciones/" + vieja).status, 404);
    EXPECT_EQ(ana_->get("/importaciones/" + hecha + "/rechazados.csv").status, 404);
    EXPECT_EQ(estado(*ana_, hecha)["estado"], "con_avisos") << "a confirmed import stays";
}

TEST_F(ImportacionTest, FilesThatCannotBeImportedGetAClearMessage) {
    struct Caso {
        std::string contenido, mensaje;
    };
    // The length is given because the text holds NUL bytes, at which a plain literal would end: 4
    // + 4 + 7 = 15. "PK" with 3 and 4 is how a ZIP begins, and so also an .xlsx workbook.
    const std::vector<Caso> casos = {
        {std::string("PK\x03\x04\0\0\0\0binario", 15), "no es un CSV de texto"},
        {"", "está vacío"},
        {"nombre;dni\r\n", "solo la fila de encabezados"},
    };
    for (const auto &c : casos) {
        EXPECT_EQ(subir(*ana_, "/pacientes/importar", c.contenido), "");
        const auto flashes = server().take_flashes(*ana_);
        ASSERT_FALSE(flashes.empty());
        EXPECT_TRUE(contains(flashes.back().second, c.mensaje)) << flashes.back().second;
    }
    // A mapping without the name is refused before anything starts.
    const std::string id = subir(*ana_, "/pacientes/importar", "nombre;dni\nA;1\n");
    // Both refused confirmations use the same id. The second gets its own message and not "ya fue
    // confirmada", so a refusal leaves the import open to another try.
    ana_->post_form("/importaciones/" + id + "/confirmar",
                    {{"columna_0", "ignorar"}, {"columna_1", "nro_id"}});
    EXPECT_EQ(server().take_flashes(*ana_).back().second,
              "Asigne la columna con el nombre del paciente.");
    ana_->post_form("/importaciones/" + id + "/confirmar",
                    {{"columna_0", "nombre"}, {"columna_1", "clave; DROP"}});
    EXPECT_EQ(server().take_flashes(*ana_).back().second, "Campo desconocido: «clave; DROP».");
    EXPECT_EQ(db().get_importacion(id)["estado"], "vista_previa");
    EXPECT_EQ(pacientes_de(kAna), 0);
}

// A file too wide, or with a line too long, is refused at upload for the doctor's patients and
// the desk's appointments alike, with the reason on the page; a file at the bounds comes in.
TEST_F(ImportacionTest, FilesOverTheColumnAndLineBoundsAreRefusedAtUpload) {
    // Builds one line of exactly n fields, "nombre" and c1 to c(n-1), so columnas(200) sits at the
    // bound and columnas(201) one over.
    auto columnas = [](std::size_t n) {
        std::string linea = "nombre";
        for (std::size_t i = 1; i < n; ++i)
            linea += ";c" + std::to_string(i);
        return linea + "\n";
    };
    struct Caso {
        const char *que;
        std::string contenido, mensaje;
    };
    const std::vector<Caso> casos = {
        {"201 columns", columnas(201) + "Ana\n",
         "La línea 1 del archivo tiene más de 200 columnas, el máximo que se puede importar."},
        {"a data line of 201 columns", "nombre;dni\nAna;1\n\n" + columnas(201),
         "La línea 4 del archivo tiene más de 200 columnas"},
        {"a line over 64 KiB", "nombre;notas\nAna;x\nLuis;" + std::string(64 * 1024, 'x') + "\n",
         "La línea 3 del archivo ocupa más de 64 KB, el máximo que se puede importar por "
         "línea."},
    };
    auto sec = server().client_as(kSecretaria, "secretaria");
    const std::vector<std::pair<HttpClient *, std::string>> rutas = {
        {ana_.get(), "/pacientes/importar"}, {sec.get(), "/turnero/importar"}};
    for (const auto &[cliente, ruta] : rutas) {
        for (const auto &c : casos) {
            const HttpResult r = cliente->post_multipart(
                ruta, {}, {{"archivo", "ancho.csv", "text/csv", c.contenido}});
            ASSERT_EQ(r.status, 302) << ruta << ": " << c.que;
            EXPECT_EQ(r.header("location"), ruta) << ruta << ": " << c.que;
            const HttpResult pagina = cliente->get(ruta);
            EXPECT_TRUE(contains(pagina.body, c.mensaje)) << ruta << ": " << c.que;
        }
        const std::string id = subir(*cliente, ruta, columnas(200) + "Ana\n");
        ASSERT_FALSE(id.empty()) << ruta;
        EXPECT_EQ(estado(*cliente, id)["columnas"].size(), 200u) << ruta;
    }
    // One accepted file for each of the two routes; the six refused uploads left no row behind.
    const long long importaciones = db().get_connection([](Database::Connection &c) {
        return c.execute("SELECT COUNT(*) FROM importaciones").fetchone().value()[0].as_int();
    });
    EXPECT_EQ(importaciones, 2) << "only the files at the bounds were stored";
}

// The bounds are per line: a long file of short rows (near the upload limit) still comes in.
TEST_F(ImportacionTest, ALongFileOfShortRowsIsStillAccepted) {
    // Rows take 5 to 15 bytes with their line end, so 800000 of them make close to 11.8 MB while
    // each line stays far below the 64 KiB bound.
    const int filas = 800000;
    std::string archivo = "nombre;nro_id\n";
    for (int i = 0; i < filas; ++i)
        archivo += "P" + std::to_string(i) + ";" + std::to_string(i) + "\n";
    const std::string id = subir(*ana_, "/pacientes/importar", archivo);
    ASSERT_FALSE(id.empty());
    const json v = estado(*ana_, id);
    EXPECT_EQ(v["total"], filas);
    EXPECT_EQ(v["vista_previa"].size(), importacion::kVistaPrevia);
}

// An import cut short (the program ends) leaves whole batches and says how far it got.
TEST_F(ImportacionTest, AnInterruptedImportKeepsWholeBatches) {
    std::string archivo = "nombre;nro_id\n";
    // Ten batches of 2000, so that the stop has batches left to cut off.
    const int filas = 20000;
    for (int i = 0; i < filas; ++i)
        archivo += "Paciente " + std::to_string(i) + ";" + std::to_string(i) + "\n";
    const std::string id = subir(*ana_, "/pacientes/importar", archivo);
    // Posted directly because confirmar() would wait for the end, and the import has to be stopped
    // while it runs. The names are unique, so each processed row is a created patient.
    ASSERT_EQ(ana_->post_form("/importaciones/" + id + "/confirmar",
                              {{"columna_0", "nombre"}, {"columna_1", "nro_id"}})
                  .status,
              302);
    // This test's own data folder has a runner of its own: stopping it stops only this import.
    ASSERT_TRUE(jobs::runner_for(config().DATA_DIR).detener(std::chrono::seconds(60)));
    const json fin = esperar(*ana_, id);
    EXPECT_EQ(fin["estado"], "interrumpido");
    // How many batches were written depends on timing, so the test takes the reported number and
    // checks the rest against it: below 20000, a multiple of 2000 (0 included), and equal to the
    // patients stored.
    const long long hechas = fin["procesadas"];
    EXPECT_LT(hechas, filas);
    EXPECT_EQ(hechas % 2000, 0) << "whole batches only";
    EXPECT_EQ(fin["creados"], hechas);
    EXPECT_EQ(pacientes_de(kAna), hechas);
    EXPECT_TRUE(contains(fin["mensaje"].get<std::string>(),
                         "se procesaron " + std::to_string(hechas) + " de 20000 filas"))
        << fin["mensaje"];
}

// Undo removes what the import created, except what someone touched since.
TEST_F(ImportacionTest, UndoRemovesOnlyUntouchedCreatedPatients) {
    // Uno stays as imported, Dos is edited and Tres gets a consultation, the two kinds of touch
    // that keep a patient.
    const std::string id =
        subir(*ana_, "/pacientes/importar", "nombre,contacto\nUno,1\nDos,2\nTres,3\n");
    ASSERT_EQ(confirmar(*ana_, id)["creados"], 3);
    ASSERT_EQ(
        ana_->post_form("/pacientes/Dos/editar", {{"nombre", "Dos"}, {"contacto", "22"}}).status,
        302);
    ASSERT_EQ(
        ana_->post_form("/consulta/nueva", {{"nombre", "Tres"}, {"motivo", "control"}}).status,
        302);
    // Counted after the edit and the consultation, so that the difference is due to the undo
    // alone.
    const long long antes = versiones();
    ASSERT_EQ(ana_->post_form("/importaciones/" + id + "/deshacer", {}).status, 302);
    EXPECT_EQ(server().take_flashes(*ana_).back().second,
              "Importación deshecha: 1 paciente(s) eliminado(s); 2 se conservan porque se "
              "modificaron o tienen consultas desde la importación.");
    EXPECT_TRUE(paciente("Uno", kAna).is_null());
    EXPECT_EQ(paciente("Dos", kAna)["contacto"], "22");
    EXPECT_TRUE(paciente("Tres", kAna).is_object());
    EXPECT_EQ(versiones() - antes, 1) << "the removed row stays in the versions";
    EXPECT_EQ(db().listar_eliminados().size(), 1u);
    ana_->post_form("/importaciones/" + id + "/deshacer", {});
    EXPECT_EQ(server().take_flashes(*ana_).back().second, "Esta importación ya fue deshecha.");
}

// Export, import for another doctor, export again: the same values, formula-like cells too.
TEST_F(ImportacionTest, ExportThenImportGivesTheSameValues) {
    // Several values start with a sign that a spreadsheet takes for a formula: +, =, - and @.
    // num_afiliado holds a real leading apostrophe, which must not be mistaken for the one the
    // export adds, and direccion has a comma and a line break, which need quoting. The second
    // patient leaves the other fields empty.
    const std::vector<json> pacientes = {
        {{"nombre", "Peña, María \"Mary\""},
         {"usuario", kAna},
         {"nro_id", "20111222"},
         {"contacto", "+54 11 5555-0001"},
         {"fecha_nac", "1980-04-03"},
         {"direccion", "Calle 1, piso 2\nDepto B"},
         {"email", "=HYPERLINK(\"x\")"},
         {"obra_social", "-OSDE"},
         {"num_afiliado", "'+123"},
         {"sexo", "Femenino"},
         {"nacionalidad", "Argentina"},
         {"profesion", "@docente"},
         {"contacto_familiar", "Nuñez José"}},
        {{"nombre", "Zárate Íñigo"}, {"usuario", kAna}},
    };
    for (const auto &p : pacientes)
        db().crear_paciente(p);
    const HttpResult primera = ana_->get("/pacientes/exportar.csv");
    ASSERT_EQ(primera.status, 200);
    EXPECT_TRUE(contains(primera.header("content-type"), "text/csv"));
    EXPECT_TRUE(contains(primera.body, "'+54 11 5555-0001")) << "formula-like cells as text";
    // The administrator brings Ana's export in as Beto's patients.
    const std::string id = subir(*admin_, "/admin/importar", primera.body, {{"medico", kBeto}});
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(confirmar(*admin_, id)["creados"], 2);
    const HttpResult segunda = beto_->get("/pacientes/exportar.csv");
    // Equal bytes mean that no value, order or quoting changed on the way. The export cannot name
    // its doctor either, or Ana's and Beto's would differ.
    EXPECT_EQ(segunda.body, primera.body);
    EXPECT_EQ(paciente("Peña, María \"Mary\"", kBeto)["contacto"], "+54 11 5555-0001");
    EXPECT_EQ(paciente("Peña, María \"Mary\"", kBeto)["num_afiliado"], "'+123");

    const HttpResult clinica = admin_->get("/admin/exportar/pacientes.csv");
    ASSERT_EQ(clinica.status, 200);
    const auto filas = util::parse_csv(util::to_utf8(clinica.body).texto, ',');
    // Header plus two patients for each doctor. The clinic's export puts medico first and lists
    // Ana's rows (1 and 2) before Beto's (3 and 4).
    ASSERT_EQ(filas.size(), 5u);
    EXPECT_EQ(filas[0][0], "medico");
    EXPECT_EQ(filas[1][0], kAna);
    EXPECT_EQ(filas[3][0], kBeto);
    EXPECT_EQ(beto_->get("/admin/exportar/pacientes.csv").status, 403);
}

TEST_F(ImportacionTest, AppointmentsAreBookedThroughTheDesksCheck) {
    // The desk user is assigned to Ana, so a row with an empty Médico goes to Ana.
    auto sec =
        server().client_as(kSecretaria, "secretaria", "default", {{"medico_asignado", kAna}});
    // Dates relative to today, so that the same rows stay in the future and in the past whenever
    // the test runs.
    const std::string manana = util::local_date(1);
    const std::string ayer = util::local_date(-1);
    db().reservar_turno({{"paciente_nombre", "Ocupante"},
                         {"fecha", manana},
                         {"hora", "09:00"},
                         {"medico", kAna},
                         {"estado", "pendiente"},
                         {"created_by", "x"}});
    // Four rows, four outcomes: a taken slot, a free one, a past date and another doctor's diary.
    // "9:30" lacks the leading zero and must still be read as an hour.
    const std::string archivo = "Paciente;DNI;Fecha;Hora;Médico;Motivo\n"
                                "Pérez Ana;1;" +
                                manana +
                                ";09:00;;control\n"
                                "Gómez Luis;2;" +
                                manana +
                                ";9:30;;control\n"
                                "Díaz Eva;3;" +
                                ayer +
                                ";10:00;;pasado\n"
                                "Sol Mar;4;" +
                                manana + ";11:00;" + kBeto + ";otro médico\n";
    const std::string id = subir(*sec, "/turnero/importar", archivo);
    ASSERT_FALSE(id.empty());
    const json fin = confirmar(*sec, id);
    EXPECT_EQ(fin["creados"], 1);
    EXPECT_EQ(fin["rechazados"], 3);
    const json turnos = db().get_turnos(ayer, manana, std::nullopt, kAna);
    ASSERT_EQ(turnos.size(), 2u);
    EXPECT_EQ(turnos[1]["paciente_nombre"], "Gómez Luis");
    EXPECT_EQ(turnos[1]["estado"], "pendiente");
    const std::string csv = sec->get("/importaciones/" + id + "/rechazados.csv").body;
    EXPECT_TRUE(contains(csv, "El horario ya está ocupado.")) << csv;
    EXPECT_TRUE(contains(csv, "ya pasó")) << csv;
    EXPECT_TRUE(contains(csv, "Solo puede importar turnos de su médico")) << csv;

    // With the history ticked the past one comes in "atendido"; the rest is already there.
    const std::string otra = subir(*sec, "/turnero/importar", archivo);
    // The past row is now accepted, and the 9:30 row matches the appointment from the first run,
    // so it counts as skipped and not as a taken slot.
    const json segunda = confirmar(*sec, otra, {{"historial", "1"}});
    EXPECT_EQ(segunda["creados"], 1);
    EXPECT_EQ(segunda["omitidos"], 1);
    const json pasado = db().get_turnos(ayer, ayer, std::nullopt, kAna);
    ASSERT_EQ(pasado.size(), 1u);
    EXPECT_EQ(pasado[0]["estado"], "atendido");

    const HttpResult exportados = admin_->get("/admin/exportar/turnos.csv");
    EXPECT_TRUE(contains(exportados.body, "Gómez Luis")) << exportados.body;
}

TEST_F(ImportacionTest, PatientRecordZipHoldsEverythingAndIsAudited) {
    ASSERT_EQ(
        ana_->post_form("/consulta/nueva", {{"nombre", "Peña María"}, {"motivo", "dolor"}}).status,
        302);
    const long long consulta = db().get_consultas_paciente("Peña María", kAna)[0]["id"];
    const HttpResult subida =
        ana_->post_multipart("/consulta/" + std::to_string(consulta) + "/estudios/subir", {},
                             {{"archivo", "placa.png", "image/png", "PNGDATA"}});
    ASSERT_EQ(subida.status, 200) << subida.body;
    // The stored name is the server's choice, so it is taken from the answer and not assumed to be
    // "placa.png".
    const std::string estudio = subida.json()["filename"];

    const HttpResult r = ana_->get("/pacientes/Pe%C3%B1a%20Mar%C3%ADa/expediente.zip");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/zip");
    std::map<std::string, std::string> entradas = entradas_zip(r.body);
    ASSERT_EQ(entradas.size(), 5u);
    EXPECT_EQ(entradas.count("historia_clinica.pdf"), 1u);
    EXPECT_EQ(entradas["historia_clinica.pdf"].rfind("%PDF", 0), 0u);
    EXPECT_TRUE(contains(entradas["consultas.csv"], "dolor"));
    EXPECT_TRUE(contains(entradas["paciente.csv"], "Peña María"));
    EXPECT_EQ(entradas["estudios/" + estudio], "PNGDATA");
    EXPECT_TRUE(contains(entradas["indice.html"], "estudios/" + estudio));
    // The archive will be unpacked on someone's disk, where a name with ".." or a leading "/"
    // could write outside the chosen folder.
    for (const auto &[nombre, _] : entradas) {
        EXPECT_FALSE(contains(nombre, "..")) << nombre;
        EXPECT_NE(nombre.front(), '/') << nombre;
    }
    const json descargas = db().get_auditoria_descargas();
    ASSERT_FALSE(descargas.empty());
    EXPECT_EQ(descargas[0]["tipo_documento"], "expediente_zip");
    // Called before the access log is read, so that the entry of this download is already there.
    db().esperar_accesos();
    EXPECT_EQ(db().accesos_paciente("Peña María", kAna)[0]["accion"], "expediente_zip");
    EXPECT_EQ(beto_->get("/pacientes/Pe%C3%B1a%20Mar%C3%ADa/expediente.zip").status, 302);
}

// A hostile patient's fields, in every export of patients and appointments, the record's ZIP and
// the access log's CSV: no cell begins a formula whichever separator a spreadsheet splits on,
// and the values read back unchanged.
TEST_F(ImportacionTest, ExportsStartNoFormulaWhicheverSeparatorSplitsThem) {
    // The name looks plain at its start, but split at ";" its rest begins with "=". The reason for
    // the visit does the same with "-", and the other fields hide a sign after a tab, a line break
    // and a comma with a space.
    const std::string hostil = "Ana;=cmd|' /C calc'!A0;";
    const std::string motivo = "dolor;-2+3+cmd|' /C calc'!A0";
    db().crear_paciente({{"nombre", hostil},
                         {"usuario", kAna},
                         {"contacto", "1\t+54 11 5555"},
                         {"direccion", "Calle 1\n=HYPERLINK(\"x\")"},
                         {"obra_social", "OSDE, @x"}});
    ASSERT_EQ(ana_->post_form("/consulta/nueva", {{"nombre", hostil}, {"motivo", motivo}}).status,
              302);
    ASSERT_TRUE(db().reservar_turno({{"paciente_nombre", hostil},
                                     {"fecha", util::local_date(1)},
                                     {"hora", "09:00"},
                                     {"medico", kAna},
                                     {"estado", "pendiente"},
                                     {"motivo", motivo},
                                     {"created_by", "x"}}));
    std::map<std::string, std::string> exportes = {
        {"pacientes.csv", ana_->get("/pacientes/exportar.csv").body},
        {"pacientes_clinica.csv", admin_->get("/admin/exportar/pacientes.csv").body},
        {"turnos_clinica.csv", admin_->get("/admin/exportar/turnos.csv").body},
    };
    // The name holds a slash, so it has to be encoded to stay one segment of the path.
    const auto zip = entradas_zip(
        ana_->get("/pacientes/" + web::percent_encode(hostil) + "/expediente.zip").body);
    for (const char *entrada : {"paciente.csv", "consultas.csv"}) {
        ASSERT_EQ(zip.count(entrada), 1u) << entrada;
        exportes[std::string("expediente.zip/") + entrada] = zip.at(entrada);
    }
    db().esperar_accesos();
    exportes["auditoria_accesos.csv"] =
        admin_->get("/admin/auditoria.csv?paciente=" + web::percent_encode(hostil)).body;
    for (const auto &[nombre, texto] : exportes) {
        EXPECT_EQ(testing::formula_cells(texto), std::vector<std::string>{}) << nombre;
        // Marking must lose nothing: once csv_cell_value has undone it, the stored text has to be
        // among the cells.
        std::set<std::string> valores;
        for (const auto &fila : util::parse_csv(util::to_utf8(texto).texto, ','))
            for (const auto &celda : fila)
                valores.insert(util::csv_cell_value(celda));
        // The consultations' CSV names no patient: its reason for the visit stands for it.
        const std::string &valor = nombre == "expediente.zip/consultas.csv" ? motivo : hostil;
        EXPECT_EQ(valores.count(valor), 1u) << nombre << ":\n" << texto;
    }
}

// A clinic on PostgreSQL: the background writing goes into the session's database.
POSTGRES_TEST_F(ImportacionTest, OnAClinicsPostgresDatabaseTheImportWritesThere) {
    OSTREVIA_REQUIRE_POSTGRES();
    testing::PgSchema schema;
    auto ana = server().client_as(kAna, "medico", "default", {{"db_url", schema.dsn()}});
    // The session's db_url steers the application, and this call steers the test: from here on
    // db() means the schema, as paciente() below needs.
    work_on_database(schema.dsn());
    const std::string id = subir(*ana, "/pacientes/importar", kPlanilla);
    ASSERT_FALSE(id.empty());
    // The rows are written in the background, outside the request that confirmed them, so they
    // show that the writing took the session's database with it.
    EXPECT_EQ(confirmar(*ana, id)["creados"], 2);
    EXPECT_EQ(paciente("Nuñez, José", kAna)["fecha_nac"], "1979-08-07");
    // as_clinic() leads db() back to the default clinic's own database for one read, and no
    // patient may be there.
    const json en_archivo = as_clinic("default", [&] { return db().pacientes_del_medico(kAna); });
    EXPECT_TRUE(en_archivo.empty());
}

} // namespace
} // namespace ostrevia
