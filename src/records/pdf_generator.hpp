#pragma once
// The two clinical PDF documents: the consultation record and the complete history. Each call
// lays out one document (pdf/layout.hpp) and writes it as a new file, readable by its owner only,
// into the folder `ostrevia_pdfs` of the system's temporary folder (or a private folder of our
// own when that one is not a real folder of ours with owner-only access); it gives the file's
// path. Builder and file errors (pdf::PdfError, std::system_error) reach the caller. Stateless and
// safe to call from many threads.

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace ostrevia::pdf_generator {

std::string generar_pdf_medicacion(const nlohmann::ordered_json &consulta,
                                   const std::string &clinica_nombre = "Centro Médico");
std::string generar_pdf_historia_completa(const nlohmann::ordered_json &paciente,
                                          const nlohmann::ordered_json &consultas,
                                          const std::string &clinica_nombre = "Centro Médico");

// Paragraph-ready texts (escaped for the layout's markup).
// Absent (null) or empty after trimming gives `por_defecto`; otherwise the trimmed text, escaped.
std::string _texto_pdf(const nlohmann::ordered_json &valor, const std::string &por_defecto = "N/A");
// "YYYY-MM-DD" -> "DD/MM/YYYY", "YYYY-MM-DD HH:MM..." or "YYYY-MM-DDTHH:MM..." ->
// "DD/MM/YYYY HH:MM"; other text escaped as it is; empty or absent gives `por_defecto`.
std::string _fecha_pdf(const nlohmann::ordered_json &valor, const std::string &por_defecto = "N/A");
// "{obra_social} - Nº Afiliado: {num_afiliado}", either part alone, or "N/A".
std::string _obra_social_completa(const nlohmann::ordered_json &datos);

// The folder the documents are written to (created when missing); throws std::system_error.
std::string carpeta_pdfs();
// The patient name as it appears in a file name on disk: spaces as "_", any character that
// could leave the folder or upset a file system as "_", at most 120 bytes; "paciente" when empty.
std::string nombre_para_archivo(const std::string &nombre);

} // namespace ostrevia::pdf_generator
