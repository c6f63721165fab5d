// The clinical PDF documents, read back with pdftotext and pdfinfo, and the flow-layout module
// they are built with.

#include "records/pdf_generator.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "records/pdf/layout.hpp"
#include "support/test_env.hpp"

namespace ostrevia {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace pdf_generator;

// Generates consultation and full-history documents, turns them back into text through shell
// tools, and compares wording, order, file paths and permission bits. The fixture points TMPDIR at
// a fresh folder before a test body runs, so the tests that write documents use it and expect them
// in its "ostrevia_pdfs" subfolder. The tests without the fixture call the text helpers and the
// layout renderer directly and look at returned strings. Text checks work on byte offsets found in
// the extracted text, which lets one search prove both presence and order.
std::string run(const std::string &command) {
    return testing::command_output(command);
}
// The single quotes keep the path one shell word, which holds as long as the path has no single
// quote of its own. Standard error is merged in, so a tool's complaint ends up in the text that a
// failing check prints.
std::string pdf_info(const std::string &path) {
    return run("pdfinfo '" + path + "' 2>&1");
}
// Text without the layout's runs of spaces, for checks of label and value order.
std::string pdf_flow(const std::string &path) {
    // The "-" sends the text to standard output instead of a file beside the PDF. pdftotext ends a
    // page with a form feed, which checks for blank text have to allow for.
    return run("pdftotext '" + path + "' - 2>&1");
}

// Gives npos when the needle is absent. npos is the largest size_t, so in an EXPECT_LT a missing
// left operand fails the check.
std::size_t pos(const std::string &text, const std::string &needle) {
    return text.find(needle);
}

// Each test writes its documents under a temporary folder of its own.
class PdfTest : public ::testing::Test {
  protected:
    // Runs before the test body, and has to: the generator is expected to place its folder under
    // TMPDIR, and the variable belongs to the whole process, so threads started by a test see it
    // too.
    void SetUp() override {
        const char *old = std::getenv("TMPDIR");
        // The old value is copied into a string before setenv, because the pointer from getenv may
        // stop being valid once the variable changes.
        if (old)
            old_tmpdir_ = old;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    // An unset variable is removed again rather than set to an empty string, so later tests in the
    // same process find the environment as it was.
    void TearDown() override {
        if (old_tmpdir_)
            ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    // Built with the fixture object, hence before SetUp asks for its path, and alive until after
    // TearDown has put TMPDIR back.
    testing::TempDir dir_;
    // Empty means TMPDIR was not set at all, which differs from being set to an empty string.
    std::optional<std::string> old_tmpdir_;
};

// A consultation that mixes filled fields with the ways a field can count as empty: "No
// especificado", an empty string, null and blanks. The history text has blank lines between two
// real ones, and the review of systems carries a marker that must not turn up in print. Tests that
// change a value work on their own copy, since a new object is built per call.
Json consulta_completa() {
    return {{"id", 7},
            {"nombre", "María José Núñez"},
            {"nro_id", "30111222"},
            {"fecha_nac", "1980-03-09"},
            {"sexo", "Femenino"},
            {"nacionalidad", "Argentina"},
            {"profesion", "Docente"},
            {"contacto", "011 4444-5555"},
            {"obra_social", "OSDE"},
            {"num_afiliado", "123/45"},
            {"fecha_registro", "2024-05-06 14:35:59"},
            {"es_solo_paciente", 0},
            {"motivo", "Dolor lumbar"},
            {"historia_actual", "Comenzó hace 3 días\n\n   \nTras levantar peso"},
            {"antecedentes_personales", "No especificado"},
            {"antecedentes_familiares", ""},
            {"revision_sistemas", "REVISION-NO-IMPRESA"},
            {"exploracion_fisica", "Contractura paravertebral"},
            {"estudios_complementarios", nullptr},
            {"resultados_pruebas", "  "},
            {"diagnostico", "Lumbalgia mecánica"},
            {"plan_tratamiento", "Ibuprofeno 400 mg c/8 h"},
            {"evolucion", "Favorable"}};
}

TEST(PdfTexts, TextDateAndInsurerHelpers) {
    // One input is run through both helpers, with the same default, so a row shows where their
    // results differ.
    struct Case {
        Json valor;
        std::string por_defecto, texto, fecha;
    };
    // Plain text is trimmed by _texto_pdf but keeps its outer blanks in _fecha_pdf, while both
    // escape markup. A date is reordered, so 1980-03-09 becomes 09/03/1980, and a time loses its
    // seconds. The offset +03:00 is dropped without shifting the hour: 08:05 stays 08:05. Text
    // without the zero-padded form, such as 2024-5-6, comes back unchanged.
    const std::vector<Case> cases = {
        {nullptr, "N/A", "N/A", "N/A"},
        {"", "N/A", "N/A", "N/A"},
        {"   ", "Fecha desconocida", "Fecha desconocida", "Fecha desconocida"},
        {"  Ana <b> & Cía  ", "N/A", "Ana &lt;b&gt; &amp; Cía", "  Ana &lt;b&gt; &amp; Cía  "},
        {"1980-03-09", "N/A", "1980-03-09", "09/03/1980"},
        {"2024-05-06 14:35:59", "N/A", "2024-05-06 14:35:59", "06/05/2024 14:35"},
        {"2024-05-06T08:05:00.123+03:00", "N/A", "2024-05-06T08:05:00.123+03:00",
         "06/05/2024 08:05"},
        {"06/05/2024", "N/A", "06/05/2024", "06/05/2024"},
        {"2024-5-6", "N/A", "2024-5-6", "2024-5-6"},
        {42, "N/A", "42", "42"},
    };
    // The failing value is printed as JSON, which tells null, an empty string and blanks apart.
    for (const auto &c : cases) {
        EXPECT_EQ(_texto_pdf(c.valor, c.por_defecto), c.texto) << c.valor.dump();
        EXPECT_EQ(_fecha_pdf(c.valor, c.por_defecto), c.fecha) << c.valor.dump();
    }
    struct Obra {
        Json datos;
        std::string esperado;
    };
    // The " - " separator appears when both parts have text; with one part that part stands alone,
    // and with neither the result is N/A. Missing keys, null and blanks count the same, and both
    // parts are trimmed and escaped.
    const std::vector<Obra> obras = {
        {{{"obra_social", " OSDE "}, {"num_afiliado", " 77 "}}, "OSDE - Nº Afiliado: 77"},
        {{{"obra_social", "OSDE"}, {"num_afiliado", ""}}, "OSDE"},
        {{{"num_afiliado", "77"}}, "Nº Afiliado: 77"},
        {{{"obra_social", nullptr}, {"num_afiliado", "  "}}, "N/A"},
        {Json::object(), "N/A"},
        {{{"obra_social", "A&B <x>"}, {"num_afiliado", "1<2"}},
         "A&amp;B &lt;x&gt; - Nº Afiliado: 1&lt;2"},
    };
    for (const auto &o : obras)
        EXPECT_EQ(_obra_social_completa(o.datos), o.esperado) << o.datos.dump();
}

TEST_F(PdfTest, ConsultationRecordShowsHeaderTableAndFilledFieldsOnly) {
    // The clinic name holds markup characters on purpose: the header must show them as typed, so
    // they have to be escaped before reaching the layout.
    const std::string path = generar_pdf_medicacion(consulta_completa(), "Clínica <Sur> & Norte");
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir_.path()) / "ostrevia_pdfs");
    // rfind with start 0 can match at the beginning alone, which makes it a prefix test. The rest
    // of the name varies between documents and is left out. Spaces in the patient's name become
    // underscores and accents stay.
    EXPECT_EQ(fs::path(path).filename().string().rfind("historiaclinica_María_José_Núñez_", 0), 0u)
        << path;
    EXPECT_NE(pdf_info(path).find("A4"), std::string::npos);
    const std::string t = pdf_flow(path);
    // Header, table labels and values, the section and the footer, in this order.
    const std::vector<std::string> in_order = {"Ostrevia",
                                               "Lugar que la extiende: Clínica <Sur> & Norte",
                                               "Fecha de solicitud: ",
                                               "Datos Filiatorios",
                                               "Nombre:",
                                               "María José Núñez",
                                               "DNI/Cédula:",
                                               "30111222",
                                               "Fecha de Nacimiento:",
                                               "09/03/1980",
                                               "Sexo:",
                                               "Femenino",
                                               "Nacionalidad:",
                                               "Argentina",
                                               "Profesión/Ocupación:",
                                               "Docente",
                                               "Contacto:",
                                               "011 4444-5555",
                                               "Obra Social:",
                                               "OSDE - Nº Afiliado: 123/45",
                                               "Fecha de Consulta:",
                                               "06/05/2024 14:35",
                                               "Epicrisis",
                                               "Motivo de Consulta:",
                                               "Dolor lumbar",
                                               "Antecedentes de la enfermedad actual (AEA):",
                                               "Comenzó hace 3 días",
                                               "Tras levantar peso",
                                               "Examen físico:",
                                               "Contractura paravertebral",
                                               "Diagnóstico:",
                                               "Lumbalgia mecánica",
                                               "Plan de Tratamiento y Medicación:",
                                               "Ibuprofeno 400 mg c/8 h",
                                               "Evolución:",
                                               "Favorable",
                                               "Documento generado el ",
                                               "Ostrevia - Sistema de Gestión Médica"};
    // The search position moves past the last match, so a string has to follow the previous one.
    // This also separates repeats: "Ostrevia" is taken from the header first, and the footer's
    // "Ostrevia - Sistema de Gestión Médica" is looked for after everything else.
    std::size_t at = 0;
    for (const auto &s : in_order) {
        const std::size_t p = t.find(s, at);
        // This must stop the test: npos plus a length wraps round to a small offset, and the
        // following searches would start again near the top.
        ASSERT_NE(p, std::string::npos) << "falta o fuera de orden: " << s << "\n" << t;
        at = p + s.size();
    }
    // Empty, blank and "No especificado" fields leave no trace; the review of systems is never
    // printed.
    for (const char *absent :
         {"Antecedentes personales patológicos (APP):", "No especificado",
          "Antecedentes heredofamiliares (AHF):", "Estudios Complementarios:",
          "Resultados de Pruebas Diagnósticas:", "REVISION-NO-IMPRESA", "14:35:59"}) {
        EXPECT_EQ(pos(t, absent), std::string::npos) << absent;
    }
}

// Follows record values through escaping, rendering and extraction, where one escape too few or
// too many would change the text.
TEST_F(PdfTest, RecordTextsWithMarkupCharactersPrintAsTyped) {
    Json c = consulta_completa();
    c["nombre"] = "<script>alert(1)</script> & Cía";
    // The typed "&amp;" must print as those five characters, so its ampersand needs escaping as
    // well; passed through as it is, it would print as a lone "&". Likewise the typed "<br/>" must
    // show as text and not break the line.
    c["diagnostico"] = "a < b && c > d; <br/> no es un salto &amp; tampoco";
    c["obra_social"] = "Obra <Social>";
    // The clinic is left out here, and the header then shows "Centro Médico", checked at the end.
    const std::string t = pdf_flow(generar_pdf_medicacion(c));
    EXPECT_NE(pos(t, "<script>alert(1)</script> & Cía"), std::string::npos) << t;
    EXPECT_NE(pos(t, "a < b && c > d; <br/> no es un salto &amp; tampoco"), std::string::npos) << t;
    EXPECT_NE(pos(t, "Obra <Social> - Nº Afiliado: 123/45"), std::string::npos) << t;
    EXPECT_NE(pos(t, "Lugar que la extiende: Centro Médico"), std::string::npos);
}

TEST_F(PdfTest, EmptyConsultationPrintsOnlyHeaderTableSectionAndFooter) {
    // The third filler shows that "No especificado" is recognised after trimming.
    for (const char *relleno : {"", "No especificado", "  No especificado  "}) {
        // Most patient fields are missing too, yet the table still prints its labels, as the DNI
        // and date checks show; leaving out empty fields applies to the section below it.
        Json c = {{"nombre", "Ana"}, {"es_solo_paciente", 0}};
        for (const char *k :
             {"motivo", "historia_actual", "antecedentes_personales", "antecedentes_familiares",
              "exploracion_fisica", "estudios_complementarios", "resultados_pruebas", "diagnostico",
              "plan_tratamiento", "evolucion"}) {
            c[k] = relleno;
        }
        const std::string t = pdf_flow(generar_pdf_medicacion(c));
        const auto epicrisis = pos(t, "Epicrisis");
        const auto footer = pos(t, "Documento generado el ");
        // Both offsets must be real before the subtraction below, which is unsigned and would pick
        // a wrong span from npos.
        ASSERT_NE(epicrisis, std::string::npos);
        ASSERT_NE(footer, std::string::npos);
        // The 9 is the length of "Epicrisis". If the heading starts at 100 and the footer at 111,
        // the span starts at 109 and is 2 characters long. Finding nothing but spaces, newlines
        // and form feeds there means no field label was printed without its value.
        EXPECT_EQ(t.substr(epicrisis + 9, footer - epicrisis - 9).find_first_not_of(" \n\f"),
                  std::string::npos)
            << "entre la sección y el pie: " << t.substr(epicrisis, footer - epicrisis);
        EXPECT_NE(pos(t, "Fecha de Consulta:"), std::string::npos);
        EXPECT_NE(pos(t, "DNI/Cédula:"), std::string::npos);
    }
}

TEST_F(PdfTest, CompleteHistoryListsConsultationsOldestFirst) {
    // The patient argument is a full consultation record, so it brings a registration date and
    // clinical texts of its own besides the personal data.
    const Json paciente = consulta_completa();
    Json consultas = Json::array();
    // The store hands them newest first; a patient card and a row without date are mixed in.
    consultas.push_back(
        {{"fecha_registro", "2024-03-01 10:00:00"}, {"es_solo_paciente", 0}, {"motivo", "CUARTA"}});
    // Shares its second with the row before it, so the date cannot decide their order. The input
    // position does: the row handed over later is the older one and must print first.
    consultas.push_back({{"fecha_registro", "2024-03-01 10:00:00"},
                         {"es_solo_paciente", 0},
                         {"motivo", "TERCERA"}});
    consultas.push_back(
        {{"fecha_registro", "2024-02-01 10:00:00"}, {"es_solo_paciente", 1}, {"motivo", "FICHA"}});
    consultas.push_back({{"fecha_registro", "2023-12-24 09:15:00"},
                         {"es_solo_paciente", 0},
                         {"motivo", "SEGUNDA"}});
    // Without a date the row is expected ahead of the dated ones, under the heading "Fecha
    // desconocida".
    consultas.push_back({{"es_solo_paciente", 0}, {"motivo", "SIN FECHA"}});
    const std::string path = generar_pdf_historia_completa(paciente, consultas);
    EXPECT_EQ(fs::path(path).filename().string().rfind("historia_completa_María_José_Núñez_", 0),
              0u);
    const std::string t = pdf_flow(path);
    EXPECT_NE(pos(t, "Ostrevia - Historia Clínica Completa"), std::string::npos);
    EXPECT_NE(pos(t, "Lugar que la extiende: Centro Médico"), std::string::npos);
    // The patient record does have a fecha_registro, but the complete history leaves that table
    // row out, as dates belong to the consultation headings.
    EXPECT_EQ(pos(t, "Fecha de Consulta:"), std::string::npos);
    EXPECT_EQ(pos(t, "FICHA"), std::string::npos);
    const auto a = pos(t, "Consulta del: Fecha desconocida");
    const auto b = pos(t, "Consulta del: 24/12/2023 09:15");
    // Two consultations carry this heading; find returns the first, so the offset marks where the
    // March entries begin.
    const auto c = pos(t, "Consulta del: 01/03/2024 10:00");
    ASSERT_NE(a, std::string::npos) << t;
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    // From here on headings and texts must alternate, which ties a text to its own date and not
    // just to the right overall order.
    EXPECT_LT(pos(t, "Evolución Clínica (Cronológica)"), a);
    EXPECT_LT(a, pos(t, "SIN FECHA"));
    EXPECT_LT(pos(t, "SIN FECHA"), b);
    EXPECT_LT(b, pos(t, "SEGUNDA"));
    EXPECT_LT(pos(t, "SEGUNDA"), c);
    EXPECT_LT(c, pos(t, "TERCERA"));
    EXPECT_LT(pos(t, "TERCERA"), pos(t, "CUARTA")); // same second: the store's newer one last
}

TEST_F(PdfTest, CompleteHistoryWithoutConsultationsSaysSo) {
    Json ficha = {{"nombre", "Solo Ficha"}, {"es_solo_paciente", 1}};
    // A list holding just a patient card must read the same as an empty list. Json::array makes
    // the one-element case an array for certain, where bare braces round a single value could be
    // taken as a copy of it.
    for (const Json &consultas : {Json::array(), Json::array({ficha})}) {
        const std::string t = pdf_flow(generar_pdf_historia_completa(ficha, consultas));
        EXPECT_NE(pos(t, "No hay consultas registradas para este paciente."), std::string::npos);
        EXPECT_EQ(pos(t, "Evolución Clínica"), std::string::npos);
    }
}

TEST_F(PdfTest, LongHistoryBreaksPagesAndKeepsEveryLine) {
    Json consultas = Json::array();
    for (int i = 0; i < 40; ++i) {
        std::string texto;
        for (int l = 0; l < 6; ++l)
            texto += "Línea " + std::to_string(l) + " de la consulta " + std::to_string(i) +
                     " con texto suficiente para ocupar el ancho de la página y obligar al corte "
                     "de línea.\n";
        char fecha[32];
        std::snprintf(fecha, sizeof fecha, "2023-01-%02d 10:00:00", i % 28 + 1);
        // The index is glued to the seconds to tell apart dates that share a day: 0 and 28 both
        // fall on January 1st and end in "00:000" and "00:0028". The remainder by 28 keeps the day
        // between 01 and 28.
        consultas.push_back({{"fecha_registro", std::string(fecha) + std::to_string(i)},
                             {"es_solo_paciente", 0},
                             {"evolucion", texto},
                             {"motivo", "MARCA-" + std::to_string(i)}});
    }
    const std::string path = generar_pdf_historia_completa({{"nombre", "Largo"}}, consultas);
    const std::string info = pdf_info(path);
    // The 6 skips "Pages:"; stoi then passes over the padding blanks and stops at the end of the
    // number.
    const auto pages = std::stoi(info.substr(info.find("Pages:") + 6));
    EXPECT_GT(pages, 5);
    const std::string t = pdf_flow(path);
    // The newline closes the number, otherwise MARCA-1 would be found inside MARCA-10.
    for (int i = 0; i < 40; ++i)
        EXPECT_NE(pos(t, "MARCA-" + std::to_string(i) + "\n"), std::string::npos) << i;
    // The sixth line of the last row handed over, a sign that long texts survive the page breaks
    // to their end.
    EXPECT_NE(pos(t, "Línea 5 de la consulta 39"), std::string::npos);
}

TEST_F(PdfTest, FileNamesStayInTheFolderAndNeverOverwrite) {
    // A "/" in the name, and many documents of one patient in the same second.
    const Json c = {{"nombre", "../../etc/Pérez Gómez"}, {"motivo", "x"}};
    std::vector<std::string> paths;
    // The same record in quick succession gives names that agree in patient and probably in time,
    // so something more has to keep them apart.
    for (int i = 0; i < 5; ++i)
        paths.push_back(generar_pdf_medicacion(c));
    // A null name falls back to "paciente" in the file name.
    paths.push_back(generar_pdf_historia_completa(Json{{"nombre", nullptr}}, Json::array()));
    const fs::path folder = fs::path(dir_.path()) / "ostrevia_pdfs";
    std::set<std::string> unique(paths.begin(), paths.end());
    EXPECT_EQ(unique.size(), paths.size());
    for (const auto &p : paths) {
        // Equality with the folder shows that the slashes in the name did not act as path
        // separators.
        EXPECT_EQ(fs::path(p).parent_path(), folder) << p;
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        // The mask leaves the permission bits and drops the file type. 0600 is read and write for
        // the owner and nothing for others.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
        EXPECT_NE(pdf_info(p).find("A4"), std::string::npos);
    }
    EXPECT_EQ(
        fs::path(paths[0]).filename().string().rfind("historiaclinica_.._.._etc_Pérez_Gómez_", 0),
        0u)
        << paths[0];
    EXPECT_EQ(fs::path(paths.back()).filename().string().rfind("historia_completa_paciente_", 0),
              0u);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PdfTest, SharedFolderIsUsedOnlyWhenItIsOurPrivateFolder) {
    // The name the generator would normally use, occupied beforehand by the cases below.
    const fs::path shared = fs::path(dir_.path()) / "ostrevia_pdfs";
    const fs::path elsewhere = fs::path(dir_.path()) / "otro";
    fs::create_directories(elsewhere);
    struct Case {
        const char *what;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"enlace a otra carpeta", [&] { fs::create_directory_symlink(elsewhere, shared); }},
        {"carpeta abierta a otros",
         [&] {
             fs::create_directory(shared);
             // Set in a separate step because the mode given at creation is cut down by the
             // process umask.
             fs::permissions(shared, fs::perms(0777));
         }},
        {"archivo en lugar de carpeta", [&] { std::ofstream(shared) << "x"; }},
    };
    for (const auto &c : cases) {
        // Clears what the previous case left. On a symbolic link remove_all deletes the link and
        // not its target, so the other folder remains for later checks.
        fs::remove_all(shared);
        c.arrange();
        const std::string path = generar_pdf_medicacion({{"nombre", "Ana"}});
        const fs::path folder = fs::path(path).parent_path();
        EXPECT_NE(folder, shared) << c.what;
        // Holds in the link case only if nothing was written through the link.
        EXPECT_TRUE(fs::is_empty(elsewhere)) << c.what;
        struct stat st {};
        // lstat does not follow links, so a link standing in for the folder would fail the
        // directory check.
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << c.what;
        // The replacement folder is a direct child of TMPDIR, beside the occupied name.
        EXPECT_EQ(folder.parent_path(), fs::path(dir_.path())) << c.what;
    }
    fs::remove_all(shared);
    // With the name free again the usual folder returns, so a refusal is not remembered for later
    // calls.
    EXPECT_EQ(fs::path(generar_pdf_medicacion({{"nombre", "Ana"}})).parent_path(), shared);
}

TEST_F(PdfTest, ParallelGenerationWritesSeparateFiles) {
    // Sized before the threads start, so a thread assigns to its own element and the vector never
    // reallocates under them.
    std::vector<std::string> paths(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // The index is captured by value because the loop goes on changing it; the vector is
        // shared by reference.
        threads.emplace_back([&, i] { paths[i] = generar_pdf_medicacion(consulta_completa()); });
    }
    // The paths may be read only after the joins, which order the threads' writes before the
    // checks.
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size());
    for (const auto &p : paths)
        EXPECT_NE(pdf_flow(p).find("Lumbalgia mecánica"), std::string::npos);
}

// Escaped text, entities and the known tags are accepted; bare markup characters, unknown tags or
// entities and unclosed tags are refused with an exception.
TEST(PdfLayout, MarkupIsCheckedAndConverted) {
    struct Case {
        std::string markup;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"Texto &amp; &lt;b&gt; &#233; &#xE9;<br/>otra línea <b>negrita</b>", true},
        {"a & b", false},
        {"a < b", false},
        {"a > b", false},
        {"<script>x</script>", false},
        {"<b>sin cerrar", false},
        {"&desconocida;", false},
    };
    for (const auto &c : cases) {
        // The markup is plain text while the story is built; the checks below expect the error
        // from render.
        const std::vector<pdf::Flowable> story = {
            pdf::Paragraph{c.markup, pdf::standard_style("Normal")}};
        if (c.ok) {
            EXPECT_EQ(pdf::render(story).rfind("%PDF-", 0), 0u) << c.markup;
        } else {
            EXPECT_THROW(pdf::render(story), pdf::MarkupError) << c.markup;
        }
    }
    // The expected literal is split because a hex escape takes in as many hex digits as follow:
    // "\xD1" joined to "and" would swallow the "a", and "\x80" the "1". The euro sign and curly
    // quotes map to single bytes, and the character with no place in the code page becomes "?".
    EXPECT_EQ(pdf::to_cp1252("Ñandú €1 “x” 漢"), "\xD1"
                                                 "and\xFA \x80"
                                                 "1 \x93x\x94 ?");
    // The quote's entity reads back as the quote: the paragraph shows the text as typed.
    EXPECT_EQ(pdf::escape_markup("<a href=\"x\">&</a>"),
              "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;");
}

} // namespace
} // namespace ostrevia
