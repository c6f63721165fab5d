/*
 * Checks what a doctor's form asks for, turns it into a record to store, and draws that record as
 * a one-page PDF. `preparar` copies what will be printed out of the consultation, so the drawing
 * code reads the record alone. `emitir` passes the database a callback that draws the PDF while
 * the record is being stored; `reimprimir` draws an already stored row along the same path. Both
 * go through `imprimir`, which settles which logo bytes to use before `componer` lays out the
 * page. Texts are stored raw and escaped for the PDF's markup on drawing.
 */
#include "records/documentos.hpp"

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "clinical/database.hpp"
#include "db/db_backend.hpp"
#include "records/pdf/layout.hpp"
#include "records/pdf_generator.hpp"
#include "util/text.hpp"

namespace ostrevia::documentos {

using Json = nlohmann::ordered_json;

namespace {

// The keys are also compared as literals in `preparar`, `componer` and `nombre_descarga`. In the
// last two, whatever is neither "constancia" nor "certificado" takes the branch of "indicaciones",
// so a new kind needs a branch of its own there.
constexpr Tipo kTipos[] = {
    {"constancia", "Constancia de atención", "Constancia de atención PDF"},
    {"certificado", "Certificado médico", "Certificado médico PDF"},
    {"indicaciones", "Indicaciones", "Indicaciones PDF"},
};

// Bounds that keep every document on its one page.
constexpr std::size_t kMaxTexto = 3000;
// Counted apart from the size: forty-one lines of one letter are far below 3000 bytes, yet each
// would take a paragraph with its own leading and space after it.
constexpr std::size_t kMaxLineasTexto = 40;
// In bytes, like kMaxTexto: an accented letter in UTF-8 counts as two.
constexpr std::size_t kMaxAcompanante = 200;

std::string texto(const Json &row, const char *key) {
    // The key is looked for first because `[]` on a const object must not be given a key that is
    // absent.
    if (!row.is_object() || !row.contains(key) || row[key].is_null())
        return "";
    // `dump()` would put quotes round a string, so strings are taken as they are; other values
    // give their JSON spelling, the number 42 giving "42".
    return row[key].is_string() ? row[key].get<std::string>() : row[key].dump();
}

// Trims before escaping, so a field of blanks comes out empty and `componer` can leave its line
// out by testing for that.
std::string esc(const std::string &s) {
    return pdf::escape_markup(util::trim(s));
}

// "DD/MM/YYYY" of a "YYYY-MM-DD..." text, and "HH:MM" of its time when there is one.
std::string dia(const std::string &fecha) {
    // A shorter text is given back as it is, which also keeps the `substr` calls below from
    // starting past its end, where they would throw. "2026-03-09 14:05" gives "09/03/2026"; the
    // digits themselves are not checked.
    if (fecha.size() < 10)
        return fecha;
    return fecha.substr(8, 2) + "/" + fecha.substr(5, 2) + "/" + fecha.substr(0, 4);
}
std::string hora(const std::string &fecha) {
    // Sixteen characters reach the end of the minutes: "2026-03-09 14:05:30" gives "14:05". A date
    // alone gives an empty text, and the sentence then names no hour.
    return fecha.size() >= 16 ? fecha.substr(11, 5) : "";
}

// Line breaks plus one, so an empty text counts as one line. Blank lines count too, although
// `texto_libre` later draws nothing for them.
std::size_t lineas(const std::string &s) {
    std::size_t n = 1;
    for (const char c : s)
        n += c == '\n';
    return n;
}

} // namespace

// The pointer leads into a constant table and stays valid for the whole run. The match is exact,
// so `preparar` trims the form's value first.
const Tipo *buscar_tipo(const std::string &clave) {
    for (const Tipo &t : kTipos) {
        if (clave == t.clave)
            return &t;
    }
    return nullptr;
}

bool es_fecha(const std::string &s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-')
        return false;
    // Every position is tested because `std::stoi` would accept a leading blank or sign and throw
    // on a text without digits; after this loop the three conversions below cannot fail.
    for (const std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
        if (s[i] < '0' || s[i] > '9')
            return false;
    }
    // A `year_month_day` can hold a day that does not exist and tells so only through `ok()`:
    // 2024-02-29 passes, 2026-02-30 does not.
    const std::chrono::year_month_day ymd{
        std::chrono::year{std::stoi(s.substr(0, 4))},
        std::chrono::month{static_cast<unsigned>(std::stoi(s.substr(5, 2)))},
        std::chrono::day{static_cast<unsigned>(std::stoi(s.substr(8, 2)))}};
    return ymd.ok() && ymd.year() >= std::chrono::year{1900};
}

std::string linea_fecha(const std::string &localidad, const std::string &fecha) {
    static const std::array<const char *, 12> meses = {
        "enero", "febrero", "marzo",      "abril",   "mayo",      "junio",
        "julio", "agosto",  "septiembre", "octubre", "noviembre", "diciembre"};
    // `substr` gives the whole text when it is shorter than ten characters; `es_fecha` then
    // refuses it, and the text goes back unchanged.
    const std::string d = fecha.substr(0, 10);
    if (!es_fecha(d))
        return fecha;
    // `es_fecha` has already held the month to 1-12, so `mes - 1` is a valid index into the table.
    const int mes = std::stoi(d.substr(5, 2));
    // Going through a number drops the day's leading zero: "2026-03-09" gives "9 de marzo de
    // 2026".
    const std::string texto_fecha = std::to_string(std::stoi(d.substr(8, 2))) + " de " +
                                    meses[static_cast<std::size_t>(mes - 1)] + " de " +
                                    d.substr(0, 4);
    const std::string lugar = util::trim(localidad);
    return lugar.empty() ? texto_fecha : lugar + ", " + texto_fecha;
}

// Gives a whole record or one message for the user, and stores nothing itself. The patient's name,
// the date and the diagnosis are copied rather than referred to, so a later change to the
// consultation does not alter a reprint.
Result<Json> preparar(const Json &consulta, const Json &formulario, const std::string &usuario,
                      const std::string &nombre_clinica, const std::string &nombre_medico) {
    const Tipo *tipo = buscar_tipo(util::trim(texto(formulario, "tipo")));
    if (!tipo)
        return Result<Json>::failure("Elija el tipo de documento: constancia, certificado o "
                                     "indicaciones");
    const std::string clave = tipo->clave;
    // Trimmed before they are measured, so blanks around a text do not count against its bound.
    const std::string acompanante = util::trim(texto(formulario, "acompanante"));
    const std::string cuerpo = util::trim(texto(formulario, "texto"));
    if (acompanante.size() > kMaxAcompanante)
        return Result<Json>::failure("El nombre del acompañante es demasiado largo");
    if (cuerpo.size() > kMaxTexto || lineas(cuerpo) > kMaxLineasTexto) {
        return Result<Json>::failure("El texto es demasiado largo para una página: acórtelo");
    }
    // A field that the chosen kind does not print is emptied rather than refused, though the
    // bounds above have applied to it all the same. `consulta` must hold an "id": the const access
    // does not allow for a missing key.
    Json doc = {{"consulta_id", consulta["id"]},
                {"paciente_nombre", texto(consulta, "nombre")},
                {"tipo", clave},
                {"paciente_documento", util::trim(texto(consulta, "nro_id"))},
                {"fecha_consulta", texto(consulta, "fecha_registro")},
                {"acompanante", clave == "indicaciones" ? "" : acompanante},
                {"texto", clave == "constancia" ? "" : cuerpo},
                {"usuario", usuario},
                {"nombre_clinica", nombre_clinica},
                {"nombre_medico", nombre_medico}};
    // Only this kind insists on a text, which is its whole content; a certificate may go without
    // one.
    if (clave == "indicaciones" && cuerpo.empty())
        return Result<Json>::failure("Escriba las indicaciones para el paciente");
    if (clave == "certificado") {
        const std::string dias = util::trim(texto(formulario, "dias_reposo"));
        // Without days there is no rest: `desde` is not even checked, neither key is stored, and
        // `componer` leaves the sentence out.
        if (!dias.empty()) {
            // At most three digits keeps `std::stoi` in range and keeps out signs, blanks and
            // decimals. What fails becomes 0, which the range test refuses: "30" gives 30, while
            // "-5" and "1000" give 0.
            const bool digitos =
                dias.size() <= 3 && dias.find_first_not_of("0123456789") == std::string::npos;
            const int n = digitos ? std::stoi(dias) : 0;
            if (n < 1 || n > 365)
                return Result<Json>::failure(
                    "Los días de reposo deben ser un número entre 1 y 365");
            std::string desde = util::trim(texto(formulario, "desde"));
            // Rest starts on the day of the consultation unless the form says otherwise. This
            // default passes through `es_fecha` as well, since the consultation's date may be
            // missing or malformed.
            if (desde.empty())
                desde = texto(consulta, "fecha_registro").substr(0, 10);
            if (!es_fecha(desde))
                return Result<Json>::failure("La fecha de inicio del reposo no es válida");
            // Stored as a number, so "07" is kept and printed as 7.
            doc["dias_reposo"] = n;
            doc["desde"] = desde;
        }
        const std::string incluir = texto(formulario, "incluir_diagnostico");
        // The diagnosis enters the record only when it was asked for; otherwise the stored
        // document does not contain it at all.
        if (incluir == "1" || incluir == "on" || incluir == "true") {
            doc["incluir_diagnostico"] = true;
            doc["diagnostico"] = util::trim(texto(consulta, "diagnostico"));
        }
    }
    return Result<Json>::success(std::move(doc));
}

namespace {

// The PDF with the logo as given.
std::string componer(const Json &documento, const std::string &logo) {
    const Tipo *tipo = buscar_tipo(texto(documento, "tipo"));
    if (!tipo)
        throw pdf::PdfError("Tipo de documento desconocido");
    // `preparar` sets neither of these, nor `fecha`, `anulado` or `logo_digest`: they must come
    // with the row the database gives. A missing block reads as an empty object, whose fields all
    // give an empty text.
    const Json membrete = documento.value("membrete", Json::object());
    const Json profesional = documento.value("profesional", Json::object());

    pdf::ParagraphStyle base = pdf::standard_style("Normal");
    auto estilo = [&](double size, bool bold, pdf::Align align, const char *color, double after) {
        pdf::ParagraphStyle s = base;
        s.font = bold ? "Helvetica-Bold" : "Helvetica";
        s.size = size;
        s.leading = size * 1.35;
        s.align = align;
        s.text_color = pdf::Color::hex(color);
        s.space_after = after;
        return s;
    };
    const auto clinica = estilo(16, true, pdf::Align::center, "#27ae60", 2);
    const auto datos_clinica = estilo(9.5, false, pdf::Align::center, "#555555", 1);
    const auto titulo = estilo(18, true, pdf::Align::center, "#222222", 14);
    const auto anulado = estilo(30, true, pdf::Align::center, "#c0392b", 10);
    auto cuerpo = estilo(11.5, false, pdf::Align::left, "#222222", 8);
    // Opens up the running text: `estilo` would have given 11.5 x 1.35 = 15.525.
    cuerpo.leading = 17;
    const auto fecha = estilo(11, false, pdf::Align::right, "#222222", 0);
    const auto firma = estilo(10.5, false, pdf::Align::center, "#222222", 1);
    const auto firma_nombre = estilo(11, true, pdf::Align::center, "#222222", 1);

    std::vector<pdf::Flowable> story;
    // Letterhead.
    if (!logo.empty())
        story.push_back(pdf::Image{logo, pdf::cm(5), pdf::cm(2), pdf::Align::center});
    story.push_back(pdf::Paragraph{esc(texto(membrete, "nombre_impreso")), clinica});
    // The dash goes in only between two parts that are both present: a town without a street
    // address is printed alone, with no dash before it. The contact line below is joined in the
    // same way.
    std::string domicilio = esc(texto(membrete, "direccion"));
    if (const std::string l = esc(texto(membrete, "localidad")); !l.empty())
        domicilio += (domicilio.empty() ? "" : " - ") + l;
    if (!domicilio.empty())
        story.push_back(pdf::Paragraph{domicilio, datos_clinica});
    std::string contacto;
    if (const std::string t = esc(texto(membrete, "telefono")); !t.empty())
        contacto = "Tel.: " + t;
    if (const std::string e = esc(texto(membrete, "email")); !e.empty())
        contacto += (contacto.empty() ? "" : " - ") + e;
    if (!contacto.empty())
        story.push_back(pdf::Paragraph{contacto, datos_clinica});
    story.push_back(pdf::Spacer{pdf::inch(0.4)});

    // The stored value has to be a JSON boolean when present; `value` throws a type error for a
    // number such as 1.
    if (documento.value("anulado", false))
        story.push_back(pdf::Paragraph{"ANULADO", anulado});
    story.push_back(pdf::Paragraph{pdf::escape_markup(tipo->titulo), titulo});

    // Body.
    const std::string clave = tipo->clave;
    // Escaped once, here, because these texts are then joined with the code's own bold tags;
    // `parrafo` takes finished markup and escapes nothing.
    const std::string nombre = esc(texto(documento, "paciente_nombre"));
    const std::string nro = esc(texto(documento, "paciente_documento"));
    const std::string consulta = texto(documento, "fecha_consulta");
    // The second comma closes the aside before the verb: "Ana, documento 123, fue atendido/a".
    // Without a number there is no comma at all.
    const std::string quien =
        "<b>" + nombre + "</b>" + (nro.empty() ? "" : ", documento " + nro + ",");
    const std::string cuando =
        "el día " + pdf::escape_markup(dia(consulta)) +
        (hora(consulta).empty() ? "" : " a las " + hora(consulta) + " horas");
    auto parrafo = [&](const std::string &markup) {
        story.push_back(pdf::Paragraph{markup, cuerpo});
    };
    // Each line of the text becomes a paragraph of its own and blank lines are dropped: "a", a
    // blank line and "b" give two paragraphs.
    auto texto_libre = [&](const std::string &t) {
        std::size_t start = 0;
        // When a text ends in a line break, `start` equals the size for one last round, which
        // finds an empty line and draws nothing; `start` then passes the size and the loop ends.
        while (start <= t.size()) {
            std::size_t end = t.find('\n', start);
            if (end == std::string::npos)
                end = t.size();
            const std::string linea = esc(t.substr(start, end - start));
            if (!linea.empty())
                parrafo(linea);
            start = end + 1;
        }
    };
    const std::string acompanante = esc(texto(documento, "acompanante"));
    if (clave == "constancia") {
        parrafo("Se deja constancia de que " + quien + " fue atendido/a en esta institución " +
                cuando + ".");
        if (!acompanante.empty())
            parrafo("Concurrió acompañado/a por " + acompanante + ".");
        parrafo("Se extiende la presente a pedido del interesado para ser presentada ante quien "
                "corresponda.");
    } else if (clave == "certificado") {
        parrafo("Certifico que " + quien + " fue atendido/a en esta institución " + cuando + ".");
        if (!acompanante.empty())
            parrafo("Concurrió acompañado/a por " + acompanante + ".");
        texto_libre(texto(documento, "texto"));
        // The flag may be stored with an empty diagnosis; the inner test keeps the label from
        // being printed with nothing after it.
        if (documento.value("incluir_diagnostico", false)) {
            const std::string dx = esc(texto(documento, "diagnostico"));
            if (!dx.empty())
                parrafo("<b>Diagnóstico:</b> " + dx);
        }
        // The stored number comes back as text, so a single day compares equal to "1" and takes
        // the singular. Three days from 2026-03-09 read "3 días a partir del 09/03/2026".
        if (const std::string dias = texto(documento, "dias_reposo"); !dias.empty()) {
            parrafo("Se indica reposo por " + dias + (dias == "1" ? " día" : " días") +
                    " a partir del " + pdf::escape_markup(dia(texto(documento, "desde"))) + ".");
        }
    } else {
        parrafo("Paciente: " + quien + " atendido/a " + cuando + ".");
        texto_libre(texto(documento, "texto"));
    }

    // Place and date of issue, and the signature.
    story.push_back(pdf::Spacer{pdf::inch(0.3)});
    // The date is the record's own, not the clock's, so a reprint bears the day of issue.
    story.push_back(pdf::Paragraph{
        pdf::escape_markup(linea_fecha(texto(membrete, "localidad"), texto(documento, "fecha"))),
        fecha});
    story.push_back(pdf::Spacer{pdf::inch(0.9)});
    story.push_back(pdf::Paragraph{"______________________________", firma});
    story.push_back(pdf::Paragraph{esc(texto(profesional, "nombre_impreso")), firma_nombre});
    for (const char *key : {"especialidad", "matriculas"}) {
        if (const std::string v = esc(texto(profesional, key)); !v.empty())
            story.push_back(pdf::Paragraph{v, firma});
    }

    pdf::PageLayout layout;
    // The bounds in `preparar` do not cover the letterhead or the doctor's data, so the limit is
    // also set here: an overflow becomes an error instead of a second page.
    layout.max_pages = 1;
    return pdf::render(story, layout);
}

// A document larger than this is drawn again with its logo prepared (the texts of one page take
// a few KiB).
constexpr std::size_t kMaxPdfConLogo = 400 * 1024;

// `logo_preparado` has three states: absent when the logo was drawn as given or there was none,
// with bytes when a prepared one was drawn, with empty bytes when the logo was left out. `emitir`
// updates the letterhead in the second state only.
struct Impresion {
    std::string pdf;
    // When the stored logo was not bounded (it was stored before logos were prepared on
    // upload): the logo drawn in its place (empty bytes: none).
    std::optional<pdf::PreparedImage> logo_preparado;
};

// The stored logo prepared; empty (the document goes without it) when it cannot be: a picture
// declared larger than any upload now accepts would stall every reader of the document.
pdf::PreparedImage preparar_guardado(const std::string &logo) {
    try {
        return pdf::prepare_logo(logo);
    } catch (const pdf::PdfError &) {
        // Empty bytes make `componer` skip the image. Errors other than PdfError are not caught
        // here.
        return pdf::PreparedImage{};
    }
}

// Draws once, or twice when a logo within its bounds still gives a PDF above 409600 bytes. The
// size of the second drawing is not tested, and a logo that was prepared before the first is not
// prepared again.
Impresion imprimir(const Json &documento, const std::string &logo) {
    Impresion out;
    if (!logo.empty() && !pdf::logo_within_bounds(logo))
        out.logo_preparado = preparar_guardado(logo);
    out.pdf = componer(documento, out.logo_preparado ? out.logo_preparado->bytes : logo);
    // Within its bounds a PNG can still take much more inside the PDF than in its file.
    if (!out.logo_preparado && !logo.empty() && out.pdf.size() > kMaxPdfConLogo) {
        out.logo_preparado = preparar_guardado(logo);
        out.pdf = componer(documento, out.logo_preparado->bytes);
    }
    return out;
}

} // namespace

// Drops the prepared logo, so nothing is stored and a later call prepares it anew.
std::string generar_pdf(const Json &documento, const std::string &logo) {
    return imprimir(documento, logo).pdf;
}

Emitido emitir(const Database &registros, const Json &registro) {
    Emitido out;
    std::optional<pdf::PreparedImage> preparado;
    // The callback fills `out.pdf` and `preparado`, locals it holds by reference, so it has to run
    // before this call returns. Both are assigned in each run and so belong to the same drawing.
    out.documento = registros.emitir_documento(
        registro, [&](const Json &doc, const std::optional<Database::Logo> &logo) {
            Impresion impresion = imprimir(doc, logo ? logo->bytes : "");
            out.pdf = std::move(impresion.pdf);
            preparado = std::move(impresion.logo_preparado);
        });
    // The letterhead's old logo is prepared once: from now on it names the prepared one, and
    // the old one stays for the documents that name it (their reprints prepare it again).
    if (preparado && !preparado->bytes.empty()) {
        // Comes after the document is stored, because the digest of the logo to replace is read
        // from the stored row. Only a DbError of this step is swallowed; one from
        // `emitir_documento` reaches the caller.
        try {
            registros.reemplazar_logo_membrete(
                texto(out.documento, "logo_digest"),
                Database::Logo{std::move(preparado->bytes), std::move(preparado->content_type)});
        } catch (const db_backend::DbError &) {
            // The document is issued all the same; the next issue tries again.
        }
    }
    return out;
}

std::string reimprimir(const Database &registros, const Json &documento) {
    std::optional<Database::Logo> logo;
    // The logo is found by the digest the document itself names, so a letterhead changed since
    // then does not affect the reprint. Without a digest, or when no logo is found for it, the
    // page is drawn without one.
    if (const std::string digest = texto(documento, "logo_digest"); !digest.empty())
        logo = registros.get_logo(digest);
    return generar_pdf(documento, logo ? logo->bytes : "");
}

std::string nombre_descarga(const Json &documento) {
    const std::string clave = texto(documento, "tipo");
    std::string prefijo = clave == "constancia"    ? "Constancia_"
                          : clave == "certificado" ? "Certificado_"
                                                   : "Indicaciones_";
    // The id keeps apart two documents of one kind for the same patient: number 42 ends in
    // "_42.pdf".
    return prefijo + pdf_generator::nombre_para_archivo(texto(documento, "paciente_nombre")) + "_" +
           texto(documento, "id") + ".pdf";
}

} // namespace ostrevia::documentos
