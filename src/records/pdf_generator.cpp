/*
 * Builds two clinical documents from JSON rows and writes each as a PDF file. A public generator
 * fills a Story from top to bottom with the shared styles, the patient table, the clinical fields
 * and the footer, and then escribir renders it and saves the bytes in the folder that carpeta_pdfs
 * picks. Paragraphs and cells hold markup, so data text must be escaped before it enters the
 * story, which the _texto_pdf family and add_field do. The state kept between calls is the style
 * set, built once, and the map of fallback folders, guarded by a mutex.
 */
#include "records/pdf_generator.hpp"
#include "util/clock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <system_error>

#include "records/pdf/layout.hpp"
#include "util/private_files.hpp"
#include "util/text.hpp"

namespace ostrevia::pdf_generator {

using Json = nlohmann::ordered_json;
using pdf::Color;
using pdf::ParagraphStyle;

namespace {

using util::trim;

// Strings come out bare, since dump() would put them in quotes; other values give their JSON text,
// so 42 becomes "42" and true becomes "true".
std::string as_text(const Json &v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// Gives a reference into `datos`, or to one shared null when the key is missing or `datos` is not
// an object, so callers handle absent and null alike with is_null(). The reference into `datos`
// must not outlive it.
const Json &campo(const Json &datos, const char *key) {
    static const Json nada;
    if (!datos.is_object())
        return nada;
    const auto it = datos.find(key);
    return it == datos.end() ? nada : *it;
}

// The styles of both documents; settings the table does not name come from the standard style.
struct Estilos {
    ParagraphStyle titulo, subtitulo, seccion, fecha_consulta, etiqueta, contenido, pie;
};

// Copies a standard style under a new name and size; the caller then overrides single settings on
// the copy.
ParagraphStyle derivado(const char *base, const char *name, double size) {
    ParagraphStyle s = pdf::standard_style(base);
    s.name = name;
    // Compared before the size is overwritten. A changed size gets a leading of 1.2 times itself,
    // so 24 gives 28.8, while an unchanged size keeps the leading of the base style.
    if (s.size != size)
        s.leading = size * 1.2;
    s.size = size;
    return s;
}

// Built on the first call and shared from then on; the language makes this initialization of a
// local static thread-safe. If a style name or colour throws, the next call tries again.
const Estilos &estilos() {
    static const Estilos e = [] {
        Estilos x;
        x.titulo = derivado("Heading1", "CustomTitle", 24);
        x.titulo.font = "Helvetica-Bold";
        x.titulo.text_color = Color::hex("#27ae60");
        x.titulo.space_after = 6;
        x.titulo.align = pdf::Align::center;
        x.subtitulo = derivado("Normal", "CustomSubtitle", 12);
        x.subtitulo.text_color = Color::hex("#666666");
        x.subtitulo.space_after = 4;
        x.subtitulo.align = pdf::Align::center;
        x.seccion = derivado("Heading2", "SectionTitle", 14);
        x.seccion.font = "Helvetica-Bold";
        x.seccion.text_color = Color::white();
        x.seccion.back_color = Color::hex("#27ae60");
        x.seccion.space_before = 12;
        x.seccion.space_after = 12;
        x.seccion.left_indent = 10;
        x.fecha_consulta = derivado("Heading3", "ConsultaDate", 12);
        x.fecha_consulta.font = "Helvetica-Bold";
        x.fecha_consulta.text_color = Color::white();
        x.fecha_consulta.back_color = Color::hex("#34495e");
        x.fecha_consulta.space_before = 12;
        x.fecha_consulta.space_after = 8;
        x.fecha_consulta.left_indent = 10;
        x.etiqueta = derivado("Normal", "Label", 11);
        x.etiqueta.font = "Helvetica-Bold";
        x.etiqueta.text_color = Color::hex("#333333");
        x.etiqueta.space_after = 2;
        x.contenido = derivado("Normal", "Content", 11);
        // Replaces the derived leading, for a looser body text. It must come after derivado, which
        // sets the leading itself.
        x.contenido.leading = 16;
        x.contenido.space_after = 8;
        x.contenido.align = pdf::Align::left;
        x.pie = derivado("Normal", "Footer", 9);
        x.pie.text_color = Color::hex("#777777");
        x.pie.align = pdf::Align::center;
        return x;
    }();
    return e;
}

using Story = std::vector<pdf::Flowable>;

// `markup` is parsed when the story is rendered, so any data in it must already be escaped. The
// style is copied into the paragraph.
void parrafo(Story &s, std::string markup, const ParagraphStyle &style) {
    s.emplace_back(std::in_place_type<pdf::Paragraph>, pdf::Paragraph{std::move(markup), style});
}
// Takes inches and stores points: 0.3 becomes 21.6.
void espacio(Story &s, double inches) {
    s.emplace_back(std::in_place_type<pdf::Spacer>, pdf::Spacer{pdf::inch(inches)});
}

// Adds the patient table: a header row, eight data rows and, on request, the consultation date as
// a tenth row.
void tabla_paciente(Story &s, const Json &d, bool con_fecha_consulta) {
    // The reference points into the story's vector, so nothing may be added to `s` while `t` is in
    // use: growing the vector would leave it dangling.
    auto &t = std::get<pdf::Table>(s.emplace_back(std::in_place_type<pdf::Table>));
    // Together 16 cm, within the 17 cm that the default layout leaves between its margins on a 21
    // cm wide page.
    t.col_widths = {pdf::cm(4.5), pdf::cm(11.5)};
    // Cells are markup, so the values go through helpers that escape them and put "N/A" in place
    // of missing data.
    t.rows = {{"Datos Filiatorios", ""},
              {"Nombre:", _texto_pdf(campo(d, "nombre"))},
              {"DNI/Cédula:", _texto_pdf(campo(d, "nro_id"))},
              {"Fecha de Nacimiento:", _fecha_pdf(campo(d, "fecha_nac"))},
              {"Sexo:", _texto_pdf(campo(d, "sexo"))},
              {"Nacionalidad:", _texto_pdf(campo(d, "nacionalidad"))},
              {"Profesión/Ocupación:", _texto_pdf(campo(d, "profesion"))},
              {"Contacto:", _texto_pdf(campo(d, "contacto"))},
              {"Obra Social:", _obra_social_completa(d)}};
    if (con_fecha_consulta)
        t.rows.push_back({"Fecha de Consulta:", _fecha_pdf(campo(d, "fecha_registro"))});
    using C = pdf::TableCommand;
    // Sets just the kind and the cell range. Each use below assigns a whole new command to `c`, so
    // a colour or number from the previous one does not carry over.
    auto cmd = [](C::Kind k, int c0, int r0, int c1, int r1) {
        C c;
        c.kind = k;
        c.col0 = c0;
        c.row0 = r0;
        c.col1 = c1;
        c.row1 = r1;
        return c;
    };
    C c = cmd(C::background, 0, 0, -1, 0);
    c.color = Color::hex("#27ae60");
    t.commands.push_back(c);
    c = cmd(C::text_color, 0, 0, -1, 0);
    c.color = Color::white();
    t.commands.push_back(c);
    c = cmd(C::font, 0, 0, -1, 0);
    c.font_name = "Helvetica-Bold";
    t.commands.push_back(c);
    c = cmd(C::font_size, 0, 0, -1, 0);
    c.number = 12;
    t.commands.push_back(c);
    // From row 1 to the last row, counted from the end, so the optional date row is covered too.
    c = cmd(C::background, 0, 1, -1, -1);
    c.color = Color::hex("#f8f9fa");
    t.commands.push_back(c);
    // Column 0 alone: the labels are bold and the values beside them keep the default font.
    c = cmd(C::font, 0, 1, 0, -1);
    c.font_name = "Helvetica-Bold";
    t.commands.push_back(c);
    c = cmd(C::text_color, 0, 1, 0, -1);
    c.color = Color::hex("#555555");
    t.commands.push_back(c);
    c = cmd(C::align, 0, 0, -1, -1);
    c.h = pdf::Align::left;
    t.commands.push_back(c);
    c = cmd(C::valign, 0, 0, -1, -1);
    c.v = pdf::VAlign::middle;
    t.commands.push_back(c);
    c = cmd(C::padding, 0, 0, -1, -1);
    c.number = 8;
    t.commands.push_back(c);
    c = cmd(C::grid, 0, 0, -1, -1);
    c.number = 0.5;
    c.color = Color::grey();
    t.commands.push_back(c);
    // Given after the grid because commands apply in order; the 2 point frame follows the 0.5
    // point inner lines.
    c = cmd(C::box, 0, 0, -1, -1);
    c.number = 2;
    c.color = Color::hex("#27ae60");
    t.commands.push_back(c);
}

// Adds a label, one paragraph for each line of text and a small gap. A field that is null, blank
// or exactly "No especificado" adds nothing, not even its label.
void add_field(Story &s, const char *label, const Json &valor) {
    if (valor.is_null())
        return;
    const std::string texto = trim(as_text(valor));
    if (texto.empty() || texto == "No especificado")
        return;
    parrafo(s, label, estilos().etiqueta);
    std::size_t start = 0;
    // Splits at newlines by hand because the paragraph conversion would turn them into spaces. For
    // "a\n\nb" (size 4) the steps start at 0, 2 and 3: "a", an empty line that is skipped, and
    // "b". The last step sets `start` to 5, past the size, which ends the loop.
    while (start <= texto.size()) {
        std::size_t end = texto.find('\n', start);
        if (end == std::string::npos)
            end = texto.size();
        const std::string linea = trim(texto.substr(start, end - start));
        if (!linea.empty())
            parrafo(s, pdf::escape_markup(linea), estilos().contenido);
        start = end + 1;
    }
    espacio(s, 0.1);
}

// The order of this array is the order of the fields in the document. A key missing from the row
// reads as null, and add_field then leaves it out.
void campos_clinicos(Story &s, const Json &c) {
    static const std::pair<const char *, const char *> campos[] = {
        {"Motivo de Consulta:", "motivo"},
        {"Antecedentes de la enfermedad actual (AEA):", "historia_actual"},
        {"Antecedentes personales patológicos (APP):", "antecedentes_personales"},
        {"Antecedentes heredofamiliares (AHF):", "antecedentes_familiares"},
        {"Examen físico:", "exploracion_fisica"},
        {"Estudios Complementarios:", "estudios_complementarios"},
        {"Resultados de Pruebas Diagnósticas:", "resultados_pruebas"},
        {"Diagnóstico:", "diagnostico"},
        {"Plan de Tratamiento y Medicación:", "plan_tratamiento"},
        {"Evolución:", "evolucion"}};
    for (const auto &[label, key] : campos)
        add_field(s, label, campo(c, key));
}

void pie(Story &s) {
    parrafo(s,
            "Documento generado el " + util::local_time("%d/%m/%Y %H:%M") +
                "<br/>Ostrevia - Sistema de Gestión Médica",
            estilos().pie);
}

// The store hands rows as 0/1 integers (text or boolean on some databases); a row without the
// flag is a consultation, as the store itself counts it.
bool es_consulta(const Json &row) {
    const Json &v = campo(row, "es_solo_paciente");
    if (v.is_null())
        return true;
    if (v.is_boolean())
        return !v.get<bool>();
    if (v.is_number())
        return v.get<double>() == 0;
    // For text only "0" marks a consultation, with outer spaces ignored; other text, such as "1",
    // marks a row that holds just the patient.
    return trim(as_text(v)) == "0";
}

// Renders before it touches the disk, so a layout error leaves no file behind. The name is the
// prefix, the cleaned patient name and the local time to the second; a null name gives, for
// instance, "historiaclinica_paciente_" and the time.
std::string escribir(const Story &story, const std::string &prefijo, const Json &datos) {
    const std::string bytes = pdf::render(story);
    const Json &nombre = campo(datos, "nombre");
    std::string base = nombre.is_null() ? "" : as_text(nombre);
    std::replace(base.begin(), base.end(), ' ', '_');
    return util::write_unique_private_file(carpeta_pdfs(),
                                           prefijo + nombre_para_archivo(base) + "_" +
                                               util::local_time("%Y%m%d_%H%M%S"),
                                           ".pdf", bytes);
}

} // namespace

// `por_defecto` is returned as it stands, without escaping, so it must itself be valid markup.
std::string _texto_pdf(const Json &valor, const std::string &por_defecto) {
    if (valor.is_null())
        return por_defecto;
    const std::string t = trim(as_text(valor));
    return t.empty() ? por_defecto : pdf::escape_markup(t);
}

// Puts the matched digits in another order without checking that they form a real day or hour.
std::string _fecha_pdf(const Json &valor, const std::string &por_defecto) {
    if (valor.is_null())
        return por_defecto;
    const std::string original = as_text(valor);
    const std::string t = trim(original);
    if (t.empty())
        return por_defecto;
    // Anchored at the start only, so what follows the match is dropped: "2024-03-05T14:07:31"
    // gives "05/03/2024 14:07". The time group is optional as a whole, which is why testing group
    // 4 below also covers group 5.
    static const std::regex fecha(R"(^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2}))?)");
    std::smatch m;
    if (std::regex_search(t, m, fecha)) {
        std::string out = m.str(3) + "/" + m.str(2) + "/" + m.str(1);
        if (m[4].matched)
            out += " " + m.str(4) + ":" + m.str(5);
        return out;
    }
    return pdf::escape_markup(original);
}

std::string _obra_social_completa(const Json &datos) {
    const Json &os = campo(datos, "obra_social");
    const Json &na = campo(datos, "num_afiliado");
    const std::string obra = os.is_null() ? "" : trim(as_text(os));
    const std::string num = na.is_null() ? "" : trim(as_text(na));
    // A part that is null or blank counts as empty, so the separator appears only when there is
    // text on both sides of it.
    if (!obra.empty() && !num.empty()) {
        return pdf::escape_markup(obra) + " - Nº Afiliado: " + pdf::escape_markup(num);
    }
    if (!obra.empty())
        return pdf::escape_markup(obra);
    if (!num.empty())
        return "Nº Afiliado: " + pdf::escape_markup(num);
    return "N/A";
}

// Works on bytes: those from 0x80 up are kept, so accented UTF-8 letters survive, while "/" and
// control characters become "_".
std::string nombre_para_archivo(const std::string &nombre) {
    std::string out;
    for (const char ch : nombre) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c >= 0x80;
        out.push_back(ok ? ch : '_');
    }
    if (out.size() > 120) {
        // Steps back while the first byte to be dropped is a UTF-8 continuation byte, so a
        // character is not split. With ñ in bytes 119 and 120, `cut` goes from 120 to 119, and
        // both of its bytes are dropped.
        std::size_t cut = 120;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    return out.empty() ? "paciente" : out;
}

std::string carpeta_pdfs() {
    const std::filesystem::path tmp = std::filesystem::temp_directory_path();
    const std::string compartida = (tmp / "ostrevia_pdfs").string();
    // An existing entry is no error at this point, as the check that follows decides whether the
    // folder can be used. Mode 0700 gives access to the owner alone.
    if (::mkdir(compartida.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(),
                                "No se pudo crear la carpeta " + compartida);
    }
    if (util::is_private_dir(compartida))
        return compartida;
    // Someone else's folder, a link, or open to others: use a fresh private folder of our own,
    // made once per process and per temporary folder.
    static std::mutex m;
    static std::map<std::string, std::string> propias;
    const std::lock_guard<std::mutex> lock(m);
    // The first use of a temporary folder creates an empty entry. A stored folder is checked again
    // on each call, so one that was deleted or had its access changed in the meantime is replaced
    // by a new one.
    auto &propia = propias[tmp.string()];
    if (!propia.empty() && util::is_private_dir(propia))
        return propia;
    // mkdtemp overwrites the six X in place, so it needs a writable buffer. The entry in the map
    // changes only after it succeeds.
    std::string plantilla = (tmp / "ostrevia_pdfs_XXXXXX").string();
    if (::mkdtemp(plantilla.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(),
                                "No se pudo crear una carpeta privada para los PDF");
    }
    propia = plantilla;
    return propia;
}

// One row, `consulta`, supplies the patient table, the clinical fields and the name in the file.
std::string generar_pdf_medicacion(const Json &consulta, const std::string &clinica_nombre) {
    Story s;
    parrafo(s, "Ostrevia", estilos().titulo);
    parrafo(s, "Lugar que la extiende: " + pdf::escape_markup(clinica_nombre), estilos().subtitulo);
    parrafo(s, "Fecha de solicitud: " + util::local_time("%d/%m/%Y"), estilos().subtitulo);
    espacio(s, 0.3);
    tabla_paciente(s, consulta, true);
    espacio(s, 0.4);
    parrafo(s, "Epicrisis", estilos().seccion);
    campos_clinicos(s, consulta);
    espacio(s, 0.5);
    pie(s);
    return escribir(s, "historiaclinica_", consulta);
}

// `paciente` fills the table and the file name, and `consultas` the dated sections. A value that
// is not an array counts as having no consultations.
std::string generar_pdf_historia_completa(const Json &paciente, const Json &consultas,
                                          const std::string &clinica_nombre) {
    Story s;
    parrafo(s, "Ostrevia - Historia Clínica Completa", estilos().titulo);
    parrafo(s, "Lugar que la extiende: " + pdf::escape_markup(clinica_nombre), estilos().subtitulo);
    espacio(s, 0.3);
    tabla_paciente(s, paciente, false);
    espacio(s, 0.4);
    // Pointers into `consultas`, so rows are sorted without copying them; the loop must bind by
    // reference, or they would point to a dead copy.
    std::vector<const Json *> lista;
    if (consultas.is_array()) {
        for (const Json &c : consultas) {
            if (es_consulta(c))
                lista.push_back(&c);
        }
    }
    auto fecha = [](const Json *c) {
        const Json &f = campo(*c, "fecha_registro");
        return f.is_null() ? std::string() : as_text(f);
    };
    // The store hands them newest first: reversed, consultations of the same second keep
    // their real order (oldest first) through the stable sort.
    std::reverse(lista.begin(), lista.end());
    // Dates are compared as text, which follows time as long as the rows share one year-first
    // format. A row without a date gives an empty string and comes first.
    std::stable_sort(lista.begin(), lista.end(),
                     [&](const Json *a, const Json *b) { return fecha(a) < fecha(b); });
    if (lista.empty()) {
        parrafo(s, "No hay consultas registradas para este paciente.", estilos().contenido);
    } else {
        parrafo(s, "Evolución Clínica (Cronológica)", estilos().seccion);
        for (const Json *c : lista) {
            parrafo(s,
                    "Consulta del: " + _fecha_pdf(campo(*c, "fecha_registro"), "Fecha desconocida"),
                    estilos().fecha_consulta);
            campos_clinicos(s, *c);
            espacio(s, 0.2);
        }
    }
    espacio(s, 0.5);
    pie(s);
    return escribir(s, "historia_completa_", paciente);
}

} // namespace ostrevia::pdf_generator
