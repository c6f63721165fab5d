// Documents issued from a consultation against the real application: each kind read back with
// pdftotext (letterhead, body, signature, Spanish date), a reprint identical after the letterhead
// changed, a voided reprint marked, the logo checks (sizes refused, large logos stored bounded, a
// logo stored larger before re-encoded once), the doctor's printed data from both pages, the
// refusals of bad input and of another doctor's consultation, and the audit.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clinical/database.hpp"
#include "records/pdf/layout.hpp"
#include "support/app_fixture.hpp"
#include "support/images.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"

namespace ostrevia {
namespace {

using json = nlohmann::ordered_json;
using testing::HttpClient;
using testing::HttpResult;
using testing::Pattern;

// The doctor who owns the consultation that SetUp creates; kBeto is a second doctor of the same
// clinic, used for the refusals.
const std::string kAna = "ana@x.test";
// A document with the largest logo stays below this.
constexpr std::size_t kMaxPdf = 500 * 1024;
const std::string kBeto = "beto@x.test";

// A real 1x1 PNG.
std::string png() {
    // The result is dereferenced unchecked because the text is a constant that decodes. Another
    // test cuts these bytes to 30 to get a PNG that begins well and then breaks off.
    return *util::base64_decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhf"
                                "DwAChwGA60e6kgAAAABJRU5ErkJggg==");
}

// Runs the real application with two doctors and an administrator signed in to one clinic, and one
// consultation of Ana's. Requests go through the clients, while db() reads the clinic's database
// directly, so a test can compare what the user was told with what was stored. The administrator
// sets the letterhead, Ana issues and reprints, and Beto tries what he may not do.
class DocumentosTest : public testing::AppTest {
  protected:
    void SetUp() override {
        start({.env = {{"SECRET_KEY", "clave-de-prueba"}}});
        ana_ = server().client_as(kAna, "medico", "default");
        beto_ = server().client_as(kBeto, "medico", "default");
        admin_ = server().client_as("admin@x.test", "admin", "default");
        // Must come before the first use of db(), so that the consultation lands in the clinic the
        // three clients are signed in to.
        work_in_clinic("default");
        // The angle brackets, the ampersand and the accents are there on purpose: they must come
        // out of the PDF as typed, neither taken for markup nor lost.
        consulta_ = db().crear_consulta({{"nombre", "José <Pepe> Núñez"},
                                         {"usuario", kAna},
                                         {"nro_id", "30111222"},
                                         {"diagnostico", "Faringitis & fiebre"},
                                         {"plan_tratamiento", "Ibuprofeno 400"}});
        // The registration time is overwritten with a fixed one, so that the attendance
        // certificate has a known date and hour to print: 14/12/2026 and 09:30.
        db().get_connection([&](Database::Connection &c) {
            c.execute("UPDATE historia_clinica SET fecha_registro = '2026-12-14 09:30:00' "
                      "WHERE id = ?",
                      {consulta_});
        });
        base_ = "/consulta/" + std::to_string(consulta_) + "/documentos";
    }
    // The clients go first, because they were made from the server that the base class then tears
    // down.
    void TearDown() override {
        ana_.reset();
        beto_.reset();
        admin_.reset();
        AppTest::TearDown();
    }

    // Saves the letterhead with fixed address, telephone and e-mail. Success and refusal both
    // answer 302, so a caller that needs to know which it was must look at the flash message or
    // the database as well.
    HttpResult membrete(const std::string &nombre, const std::string &localidad,
                        std::vector<testing::FilePart> logo = {}) {
        return admin_->post_multipart("/admin/membrete",
                                      {{"nombre_impreso", nombre},
                                       {"direccion", "Av. Siempreviva 742"},
                                       {"localidad", localidad},
                                       {"telefono", "341-555-0101"},
                                       {"email", "turnos@sur.test"}},
                                      logo);
    }
    // Gives the text of the last message waiting for this client, or an empty string when there is
    // none. Messages belong to a session, so pass the client that made the request.
    std::string flash(HttpClient &c) {
        const auto f = server().take_flashes(c);
        return f.empty() ? "" : f.back().second;
    }
    // Issues a document and gives its PDF's text; empty when the answer is no PDF.
    std::string emitir(std::vector<std::pair<std::string, std::string>> campos) {
        // An issued document is the direct answer to the form, a PDF with status 200; a refusal is
        // a redirect, whose reason then waits in flash(*ana_).
        const HttpResult r = ana_->post_form(base_, campos);
        if (r.status != 200 || r.header("content-type") != "application/pdf")
            return "";
        return testing::pdf_text(r.body, tmp_.path());
    }
    // The document id is looked up under the fixture's consultation, and a refused reprint gives
    // an empty text.
    std::string reimprimir(HttpClient &c, long long id) {
        const HttpResult r = c.get(base_ + "/" + std::to_string(id) + "/pdf");
        if (r.status != 200)
            return "";
        return testing::pdf_text(r.body, tmp_.path());
    }
    // Relies on the list giving the newest document first, and needs at least one document to have
    // been issued.
    long long ultimo_documento() { return db().listar_documentos(consulta_)[0]["id"]; }

    testing::TempDir tmp_;
    std::unique_ptr<HttpClient> ana_, beto_, admin_;
    long long consulta_ = 0;
    std::string base_;
};

// A plain byte search: case and accents must match exactly, and an empty `part` is found in any
// text.
bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

TEST_F(DocumentosTest, EachKindPrintsLetterheadBodySignatureAndSpanishDate) {
    // The letterhead and the doctor's data are saved before anything is issued, since a document
    // prints what is stored at that moment.
    ASSERT_EQ(
        membrete("Clínica del Sur", "Rosario", {{"logo", "logo.png", "image/png", png()}}).status,
        302);
    // The redirect alone proves nothing, as a refused letterhead redirects too; the message tells
    // them apart.
    EXPECT_EQ(flash(*admin_), "Membrete guardado");
    ASSERT_EQ(ana_->post_form("/cuenta/profesional", {{"nombre_impreso", "Dra. Ana Pérez"},
                                                      {"especialidad", "Clínica médica"},
                                                      {"matriculas", "M.N. 123456 - M.P. 7890"}})
                  .status,
              302);
    EXPECT_EQ(flash(*ana_), "Datos profesionales guardados");
    EXPECT_TRUE(has(ana_->get("/cuenta").body, "M.N. 123456 - M.P. 7890"));

    // `campos` is the form as posted; the texts in `esperado` must appear in the PDF and those in
    // `ausente` must not.
    struct Case {
        std::vector<std::pair<std::string, std::string>> campos;
        std::vector<std::string> esperado;
        std::vector<std::string> ausente;
    };
    // The dates come from different places: the constancia prints the consultation's registration
    // time, and the certificate turns the posted 2026-12-15 into 15/12/2026. The constancia must
    // not show the diagnosis, which belongs to the consultation but not to a paper the patient
    // hands on.
    const std::vector<Case> cases = {
        {{{"tipo", "constancia"}, {"acompanante", "María Núñez"}},
         {"Constancia de atención", "José <Pepe> Núñez", "30111222", "14/12/2026", "09:30",
          "María Núñez"},
         {"Faringitis"}},
        {{{"tipo", "certificado"},
          {"texto", "Debe guardar reposo <absoluto>"},
          {"dias_reposo", "3"},
          {"desde", "2026-12-15"},
          {"incluir_diagnostico", "1"}},
         {"Certificado médico", "Debe guardar reposo <absoluto>", "3 días", "15/12/2026",
          "Faringitis & fiebre"},
         {}},
        // The diagnosis stays off unless asked for.
        {{{"tipo", "certificado"}, {"texto", "Apto"}},
         {"Certificado médico", "Apto"},
         {"Faringitis"}},
        {{{"tipo", "indicaciones"}, {"texto", "Ibuprofeno 400\nTomar agua"}},
         {"Indicaciones", "Ibuprofeno 400", "Tomar agua"},
         {}},
    };
    // The day is cut from this ISO date and passed through stoi to drop a leading zero:
    // "2026-12-05" gives "05" and then 5, as a Spanish date writes it.
    const std::string hoy = util::local_date();
    for (const Case &c : cases) {
        const std::string t = emitir(c.campos);
        // When no PDF came back, the flash message holds the reason for the refusal, so it is
        // printed with the failure.
        ASSERT_FALSE(t.empty()) << c.campos[0].second << " " << flash(*ana_);
        // Common to the three kinds: the letterhead, with address and town joined by " - ", and
        // the doctor's signature data.
        for (const std::string &part :
             {std::string("Clínica del Sur"), std::string("Av. Siempreviva 742 - Rosario"),
              std::string("341-555-0101"), std::string("Dra. Ana Pérez"),
              std::string("Clínica médica"), std::string("M.N. 123456 - M.P. 7890")})
            EXPECT_TRUE(has(t, part)) << part << "\n" << t;
        for (const auto &part : c.esperado)
            EXPECT_TRUE(has(t, part)) << part << "\n" << t;
        for (const auto &part : c.ausente)
            EXPECT_FALSE(has(t, part)) << part << "\n" << t;
        // "Rosario, 15 de diciembre de 2026": the town and today's date in Spanish.
        EXPECT_TRUE(has(t, "Rosario, " + std::to_string(std::stoi(hoy.substr(8, 2))) + " de "))
            << t;
        EXPECT_FALSE(has(t, "ANULADO"));
    }
    // Each issue is kept, audited and logged; the page lists them.
    EXPECT_EQ(db().listar_documentos(consulta_).size(), cases.size());
    const auto audit = db().get_auditoria_descargas();
    // Stops here on a wrong count, since the next line reads the first row.
    ASSERT_EQ(audit.size(), cases.size());
    EXPECT_EQ(audit[0]["username"], kAna);
    const std::string page = ana_->get("/consulta/" + std::to_string(consulta_)).body;
    EXPECT_TRUE(has(page, "Reimprimir"));
    EXPECT_TRUE(has(page, "Emitir documento"));
    EXPECT_TRUE(has(page, "Ibuprofeno 400")); // the plan offered as the instructions' text
}

TEST_F(DocumentosTest, ReprintIsTheDocumentAsIssuedAndVoidedReprintsAreMarked) {
    ASSERT_EQ(
        membrete("Clínica del Sur", "Rosario", {{"logo", "logo.png", "image/png", png()}}).status,
        302);
    // What is kept for comparison is the text pdftotext reads, not the bytes of the PDF.
    const std::string primero = emitir({{"tipo", "constancia"}});
    ASSERT_FALSE(primero.empty());
    // Taken now, because the second document issued below becomes the newest one.
    const long long id = ultimo_documento();

    // The letterhead and the doctor's data change; the reprint does not.
    ASSERT_EQ(membrete("Otra Clínica", "Paraná").status, 302);
    ana_->post_form("/cuenta/profesional", {{"nombre_impreso", "Otro Nombre"}});
    // The whole text is compared, so a change in the letterhead, the signature or the date would
    // show. The document therefore keeps the data it was issued with.
    EXPECT_EQ(reimprimir(*ana_, id), primero);
    // Shows that the new letterhead really took effect; otherwise the unchanged reprint would
    // prove nothing.
    EXPECT_TRUE(has(emitir({{"tipo", "constancia"}}), "Otra Clínica"));

    // Voided: kept, and every reprint says so.
    EXPECT_EQ(ana_->post_form(base_ + "/" + std::to_string(id) + "/anular", {}).status, 302);
    EXPECT_EQ(flash(*ana_), "Documento anulado");
    const std::string anulado = reimprimir(*ana_, id);
    EXPECT_TRUE(has(anulado, "ANULADO"));
    // Voiding adds the mark but does not switch the reprint to the current letterhead.
    EXPECT_TRUE(has(anulado, "Clínica del Sur"));
    // The voided document and the one issued after the change: voiding deletes no row.
    EXPECT_EQ(db().listar_documentos(consulta_).size(), 2u);
    const auto audit = db().get_auditoria_descargas();
    // The newest audit row comes first, and a reprint is recorded under a name that sets it apart
    // from the first issue.
    EXPECT_EQ(audit[0]["tipo_documento"], "Constancia de atención PDF (reimpresión)");
}

TEST_F(DocumentosTest, BadInputIsRefusedWithItsMessageAndStoresNothing) {
    // The days are tried just outside the range, at 0 and 366, and as "2x", where reading only the
    // leading digits would accept 2. Of the dates, 2026-02-30 is well formed but does not exist,
    // and 15/12/2026 is in the printed form instead of the ISO one. Text made of spaces counts as
    // empty, and 3001 letters are already too many.
    const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>>
        cases = {
            {{{"tipo", "receta"}}, "Elija el tipo de documento"},
            {{{"tipo", "certificado"}, {"dias_reposo", "0"}}, "entre 1 y 365"},
            {{{"tipo", "certificado"}, {"dias_reposo", "366"}}, "entre 1 y 365"},
            {{{"tipo", "certificado"}, {"dias_reposo", "2x"}}, "entre 1 y 365"},
            {{{"tipo", "certificado"}, {"dias_reposo", "2"}, {"desde", "2026-02-30"}},
             "no es válida"},
            {{{"tipo", "certificado"}, {"dias_reposo", "2"}, {"desde", "15/12/2026"}},
             "no es válida"},
            {{{"tipo", "indicaciones"}, {"texto", "   "}}, "Escriba las indicaciones"},
            {{{"tipo", "indicaciones"}, {"texto", std::string(3001, 'a')}}, "demasiado largo"},
        };
    for (const auto &[campos, mensaje] : cases) {
        // Posted directly and not through emitir(), because here the redirect itself is checked.
        const HttpResult r = ana_->post_form(base_, campos);
        EXPECT_EQ(r.status, 302);
        EXPECT_TRUE(has(flash(*ana_), mensaje)) << mensaje;
    }
    // Checked after the whole table, so a single stored document or audit row from any case fails
    // here.
    EXPECT_TRUE(db().listar_documentos(consulta_).empty());
    EXPECT_TRUE(db().get_auditoria_descargas().empty());
}

TEST_F(DocumentosTest, AnotherDoctorsConsultationIsRefusedEverywhere) {
    ASSERT_FALSE(emitir({{"tipo", "constancia"}}).empty());
    // Ana's document, addressed by its true path, so that Beto is refused for who he is and not
    // for a wrong id.
    const std::string doc = base_ + "/" + std::to_string(ultimo_documento());
    // Issuing answers 200 with the PDF, so here a 302 already means refusal.
    EXPECT_EQ(beto_->post_form(base_, {{"tipo", "constancia"}}).status, 302);
    EXPECT_EQ(flash(*beto_), "No tiene permisos para ver esta consulta");
    EXPECT_EQ(beto_->get(doc + "/pdf").status, 302);
    EXPECT_EQ(flash(*beto_), "No tiene permisos para ver esta consulta");
    // Voiding redirects on success as well, so this status does not show that Beto was refused;
    // the `anulado` flag read below does.
    EXPECT_EQ(beto_->post_form(doc + "/anular", {}).status, 302);
    EXPECT_EQ(db().listar_documentos(consulta_).size(), 1u);
    EXPECT_EQ(db().listar_documentos(consulta_)[0]["anulado"], false);
    // A document of another consultation, through Ana's own consultation of the same patient.
    const long long otra = db().crear_consulta({{"nombre", "Otro"}, {"usuario", kAna}});
    // ultimo_documento() reads from the fixture's consultation, so the path joins the new
    // consultation with a document of the old one. Both are Ana's, so permission is not what stops
    // her: the document must belong to the consultation in the path.
    EXPECT_EQ(ana_->get("/consulta/" + std::to_string(otra) + "/documentos/" +
                        std::to_string(ultimo_documento()) + "/pdf")
                  .status,
              302);
    EXPECT_EQ(flash(*ana_), "Documento no encontrado");
    // Secretaries and administrators never reach the doctor's routes.
    EXPECT_NE(admin_->post_form(base_, {{"tipo", "constancia"}}).status, 200);
    // Still Ana's one document, after the attempts by Beto and by the administrator.
    EXPECT_EQ(db().listar_documentos(consulta_).size(), 1u);
}

TEST_F(DocumentosTest, LogoMustBeAnImageTheLibraryLoadsOfAtMostOneMebibyte) {
    // One byte over the limit: 1,048,577 against 1,048,576.
    const std::string mas_de_un_mib(1024 * 1024 + 1, 'x');
    // Neither the declared type nor the first bytes are enough: the cut PNG and the JPEG start
    // followed by garbage are refused as well. The oversized file is no image either, yet it gets
    // the size message, so the size is judged before the content.
    const std::vector<std::pair<testing::FilePart, std::string>> cases = {
        {{"logo", "logo.png", "image/png", "no soy una imagen"}, "PNG o JPEG válida"},
        {{"logo", "logo.png", "image/png", png().substr(0, 30)}, "PNG o JPEG válida"},
        {{"logo", "logo.jpg", "image/jpeg", "\xff\xd8\xff garbage"}, "PNG o JPEG válida"},
        {{"logo", "grande.png", "image/png", mas_de_un_mib}, "no puede superar 1 MiB"},
    };
    for (const auto &[part, mensaje] : cases) {
        EXPECT_EQ(membrete("Clínica", "Rosario", {part}).status, 302);
        EXPECT_TRUE(has(flash(*admin_), mensaje)) << mensaje;
    }
    // A refused logo refuses the whole form: the name and the town sent with it are not stored
    // either.
    EXPECT_TRUE(db().get_membrete().is_null());
    EXPECT_EQ(membrete("Clínica", "Rosario", {{"logo", "l.png", "image/png", png()}}).status, 302);
    EXPECT_TRUE(db().get_membrete()["logo_digest"].is_string());
    // Only administrators set it, and only doctors keep printed data on their account page.
    EXPECT_NE(ana_->post_multipart("/admin/membrete", {{"nombre_impreso", "X"}}, {}).status, 302);
    // The name saved by the administrator is still there, so Ana's attempt changed nothing. Her
    // status is compared with 302 because that is what a form that was handled answers.
    EXPECT_EQ(db().get_membrete()["nombre_impreso"], "Clínica");
    EXPECT_NE(admin_->post_form("/cuenta/profesional", {{"nombre_impreso", "X"}}).status, 302);
    EXPECT_TRUE(db().get_datos_profesionales("admin@x.test").is_null());
}

TEST_F(DocumentosTest, LogosOfMoreThan4096PixelsASideAreRefused) {
    // Both sides are checked, by one picture that is one pixel too wide and one that is one pixel
    // too tall. The limit is on the side and not on the area: 4097 by 16 is only 65,552 pixels,
    // far fewer than an accepted 4096 by 4096.
    const std::vector<testing::FilePart> cases = {
        {"logo", "logo.jpg", "image/jpeg", testing::jpeg_declaring(65535, 65535)},
        {"logo", "ancho.jpg", "image/jpeg", testing::jpeg_declaring(4097, 16)},
        {"logo", "alto.png", "image/png", testing::png_picture(16, 4097, Pattern::gradient)},
    };
    for (const testing::FilePart &part : cases) {
        EXPECT_EQ(membrete("Clínica", "Rosario", {part}).status, 302);
        EXPECT_EQ(flash(*admin_), "El logo no puede medir más de 4096 píxeles de ancho ni de alto")
            << part.filename;
    }
    // As with the other refusals, no letterhead is left behind.
    EXPECT_TRUE(db().get_membrete().is_null());
}

// Every kind of document, with each logo an administrator may upload: the PDF is small, its one
// image is the logo at its bounded size, and its text reads as always.
TEST_F(DocumentosTest, DocumentsWithTheLargestLogosStaySmallAndReadable) {
    ASSERT_EQ(ana_->post_form("/cuenta/profesional", {{"nombre_impreso", "Dra. Ana Pérez"}}).status,
              302);
    // `width` and `height` are those expected inside the PDF, not those of the uploaded picture.
    struct Logo {
        testing::FilePart part;
        unsigned width, height;
        const char *enc; // as pdfimages names it: "jpeg", or "image" for pixels kept whole
    };
    // The longer side is brought down to 1200 and the other follows: 4000 by 3000 becomes 1200 by
    // 900. The noise picture is within that size and keeps its 580 pixels, but noise hardly
    // compresses without loss, so it is expected as a JPEG. The two small pictures keep their
    // pixels whole.
    const std::vector<Logo> logos = {
        {{"logo", "grande.png", "image/png", testing::png_picture(4096, 4096, Pattern::gradient)},
         1200,
         1200,
         "jpeg"},
        {{"logo", "ruido.png", "image/png", testing::png_picture(580, 580, Pattern::noise)},
         580,
         580,
         "jpeg"},
        {{"logo", "foto.jpg", "image/jpeg",
          testing::jpeg_picture(4000, 3000, Pattern::gradient, 75)},
         1200,
         900,
         "jpeg"},
        {{"logo", "chico.png", "image/png",
          testing::png_picture(300, 100, Pattern::gradient, true)},
         300,
         100,
         "image"},
        {{"logo", "punto.png", "image/png", png()}, 1, 1, "image"},
    };
    // Each kind with the fields it is posted with and the title its PDF must show.
    const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>>
        kinds = {{{{"tipo", "constancia"}}, "Constancia de atención"},
                 {{{"tipo", "certificado"}, {"texto", "Apto"}}, "Certificado médico"},
                 {{{"tipo", "indicaciones"}, {"texto", "Tomar agua"}}, "Indicaciones"}};
    // Five logos by three kinds make fifteen documents, each checked for size, image and text.
    for (const Logo &logo : logos) {
        ASSERT_EQ(membrete("Clínica del Sur", "Rosario", {logo.part}).status, 302);
        // A refused logo would leave the previous one in place, and the failures below would then
        // name the wrong picture.
        ASSERT_EQ(flash(*admin_), "Membrete guardado") << logo.part.filename;
        for (const auto &[campos, titulo] : kinds) {
            // Posted directly because the PDF itself is needed for its size and its images;
            // emitir() gives only the text.
            const HttpResult r = ana_->post_form(base_, campos);
            ASSERT_EQ(r.header("content-type"), "application/pdf") << flash(*ana_);
            const std::string quien = logo.part.filename + " " + titulo;
            EXPECT_LT(r.body.size(), kMaxPdf) << quien;
            const auto images = testing::pdf_images(r.body, tmp_.path());
            // Must stop on a wrong count before images[0] is read. pdfimages lists a transparency
            // mask as an entry of its own, so a logo with one would give more than one.
            ASSERT_EQ(images.size(), 1u) << quien;
            EXPECT_EQ(images[0].type, "image") << quien;
            EXPECT_EQ(images[0].width, logo.width) << quien;
            EXPECT_EQ(images[0].height, logo.height) << quien;
            EXPECT_EQ(images[0].enc, logo.enc) << quien;
            const std::string t = testing::pdf_text(r.body, tmp_.path());
            for (const std::string &part :
                 {std::string("Clínica del Sur"), std::string(titulo),
                  std::string("José <Pepe> Núñez"), std::string("Dra. Ana Pérez")})
                EXPECT_TRUE(has(t, part)) << quien << ": " << part << "\n" << t;
        }
    }
}

// A logo stored before logos were bounded on upload (as it was then, straight into the clinic's
// database): the first document re-encodes it, the letterhead names the re-encoded logo from
// then on, and the old one stays, byte for byte, for the documents that name it.
TEST_F(DocumentosTest, ALargeLogoStoredBeforeIsReencodedOnceAndKept) {
    const std::string viejo = testing::png_picture(4096, 4096, Pattern::gradient);
    // Written through the database and not the form, because the form would store the logo already
    // reduced.
    db().guardar_membrete({{"nombre_impreso", "Clínica del Sur"}, {"localidad", "Rosario"}},
                          Database::Logo{viejo, "image/png"}, false, "admin@x.test");
    // Read before the first document is issued, since issuing it changes the digest in the
    // letterhead.
    const std::string digest_viejo = db().get_membrete()["logo_digest"];

    // The checks common to the three PDFs below. A failed ASSERT leaves only this lambda, not the
    // test, so the later steps still run. The 1200 pixels are the bounded width of the 4096-pixel
    // original.
    auto chico = [&](const HttpResult &r, const std::string &quien) {
        ASSERT_EQ(r.header("content-type"), "application/pdf") << quien;
        EXPECT_LT(r.body.size(), kMaxPdf) << quien;
        const auto images = testing::pdf_images(r.body, tmp_.path());
        ASSERT_EQ(images.size(), 1u) << quien;
        EXPECT_EQ(images[0].width, 1200u) << quien;
        EXPECT_TRUE(has(testing::pdf_text(r.body, tmp_.path()), "Clínica del Sur")) << quien;
    };
    chico(ana_->post_form(base_, {{"tipo", "constancia"}}), "primer documento");
    const long long primero = ultimo_documento();
    // The first document names the old logo although its PDF already shows the reduced one: the
    // re-encoding changes the letterhead, not the digest this document was issued with.
    EXPECT_EQ(db().get_documento(primero)["logo_digest"], digest_viejo);

    // Read again, since the first document has replaced the digest in the stored letterhead.
    const json m = db().get_membrete();
    const std::string digest_nuevo = m["logo_digest"];
    EXPECT_NE(digest_nuevo, digest_viejo);
    // Only the logo is exchanged; the rest of the letterhead survives the re-encoding.
    EXPECT_EQ(m["nombre_impreso"], "Clínica del Sur");
    // The original must stay under its own digest, because the first document still names it.
    EXPECT_EQ(db().get_logo(digest_viejo)->bytes, viejo);
    EXPECT_TRUE(pdf::logo_within_bounds(db().get_logo(digest_nuevo)->bytes));

    chico(ana_->post_form(base_, {{"tipo", "constancia"}}), "segundo documento");
    // The second document finds a logo already within bounds and names it as it is, so the digest
    // does not change again.
    EXPECT_EQ(db().get_documento(ultimo_documento())["logo_digest"], digest_nuevo);
    // The hardest case: this document names the 4096-pixel logo, and its reprint must be as small
    // as the first print.
    chico(ana_->get(base_ + "/" + std::to_string(primero) + "/pdf"), "reimpresión");
}

TEST_F(DocumentosTest, AdministratorSetsADoctorsPrintedData) {
    EXPECT_TRUE(has(admin_->get("/admin/membrete").body, "Membrete de la clínica"));
    // An address that belongs to no doctor of the clinic. The answer is a redirect here too, so
    // the message and the empty database row below are what show the refusal.
    EXPECT_EQ(
        admin_->post_form("/admin/usuarios/nadie@x.test/profesional", {{"nombre_impreso", "X"}})
            .status,
        302);
    EXPECT_EQ(flash(*admin_), "Ese médico no pertenece a esta clínica");
    EXPECT_TRUE(db().get_datos_profesionales("nadie@x.test").is_null());
}

} // namespace
} // namespace ostrevia
