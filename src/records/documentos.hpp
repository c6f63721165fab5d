#pragma once
// Documents a patient takes home from a consultation ("constancia", "certificado",
// "indicaciones"): checking what the doctor asked for, and laying out the one-page PDF on the
// clinic's letterhead from a stored document (Database::emitir_documento / get_documento), so
// that a reprint gives the same document as the first print. Stateless; safe from many threads.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "clinical/database.hpp"
#include "core/result.hpp"

namespace ostrevia::documentos {

// The kinds of document: the form's key, the title printed, and the document type the download
// audit records. Nothing for an unknown key.
struct Tipo {
    const char *clave;
    const char *titulo;
    const char *auditoria;
};
const Tipo *buscar_tipo(const std::string &clave);

// The record to store for a document of the consultation `consulta` (a full row) from the
// form's fields (`tipo`, `acompanante`, `texto`, `dias_reposo`, `desde`, `incluir_diagnostico`,
// texts as sent), issued by `usuario`; or the Spanish message that says what is wrong.
// `nombre_clinica` and `nombre_medico` are printed when the letterhead or the doctor's data
// name nobody.
Result<nlohmann::ordered_json> preparar(const nlohmann::ordered_json &consulta,
                                        const nlohmann::ordered_json &formulario,
                                        const std::string &usuario,
                                        const std::string &nombre_clinica,
                                        const std::string &nombre_medico);

// "{localidad}, 14 de diciembre de 2026" for a time "YYYY-MM-DD ..." (without a town, the date
// alone); the text as given when it is not such a date.
std::string linea_fecha(const std::string &localidad, const std::string &fecha);

// Whether `texto` is a real calendar day written YYYY-MM-DD.
bool es_fecha(const std::string &texto);

// The PDF of a stored document (as Database::get_documento gives it) with the bytes of its logo
// (empty: none); a voided document is marked "ANULADO". A logo larger than a document should
// carry (one stored before logos were prepared on upload) is drawn prepared
// (pdf::prepare_logo), or left out when it cannot be prepared. Throws pdf::PdfError, and
// pdf::PageLimitError when the texts do not fit on one page.
std::string generar_pdf(const nlohmann::ordered_json &documento, const std::string &logo);

// Stores the document `preparar` made and gives the stored row with its PDF; a document whose
// PDF cannot be made is not stored (the error reaches the caller: pdf::PdfError, DbError). When
// the letterhead's logo had to be prepared to be drawn, the letterhead names the prepared logo
// from then on (Database::reemplazar_logo_membrete).
struct Emitido {
    nlohmann::ordered_json documento;
    std::string pdf;
};
Emitido emitir(const Database &registros, const nlohmann::ordered_json &registro);
// The PDF of a stored document, with the logo it was issued with.
std::string reimprimir(const Database &registros, const nlohmann::ordered_json &documento);

// The download name: the kind, the patient's name and the document's number.
std::string nombre_descarga(const nlohmann::ordered_json &documento);

} // namespace ostrevia::documentos
