#pragma once
// Imports of patients (for one doctor) and of appointments (through the desk's booking check),
// from a CSV file as spreadsheets save it. An upload is stored under a random id with its
// preview: the file's columns, the guessed mapping, the first rows and the per-line report.
// Nothing is written until the user confirms; then a job of the data folder's runner writes the
// rows in batches, one unit of work each, and the import's record says how far it got. The
// import's record lives in the clinic's own database; its files in `{UPLOAD_FOLDER}/importaciones`
// (the upload until the import ends, the refused lines afterwards; both at most 24 hours when
// left behind).
//
// Every operation reports failures the user can cause as a Spanish message (Result) and leaves
// stored data as it was; database errors reach the caller.

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "db/clinic_context.hpp"
#include "transfer/importacion_campos.hpp"

namespace ostrevia::importacion {

// A file with a line of more columns or more bytes than these is refused at upload, as soon as
// the reading reaches that line: they bound the preview, the mapping form and the memory an
// upload takes.
inline constexpr std::size_t kColumnasMax = 200;
inline constexpr std::size_t kLineaMaxBytes = 64 * 1024;
// Rows per unit of work.
inline constexpr std::size_t kLote = 2000;
// First rows in the preview; per-line report entries kept in the record.
inline constexpr std::size_t kVistaPrevia = 20;
inline constexpr std::size_t kProblemasMax = 1000;

// Who imports, for whom, and the request's view of the clinic's database, which the background
// job takes with it.
struct Quien {
    std::string usuario;
    bool admin = false;
    std::string clinica_id;
    // Patients: the doctor they belong to. Appointments: the doctor the user is bound to, or
    // empty (any doctor of the clinic).
    std::string medico;
    Registros registros; // where the clinic's records live, for the background work too
    // Appointments: the clinic's doctors ({username, display_name}) to match the `medico` column.
    std::vector<std::pair<std::string, std::string>> medicos;
};

// Reads and checks an uploaded file (`ruta`, a temporary file) and stores it with its preview.
// Gives the new import's id, or the message that tells why the file cannot be imported.
Result<std::string> subir(Tipo tipo, const Quien &quien, const std::string &ruta,
                          const std::string &nombre_original);

// The import as the API gives it, for `quien`: nothing when it does not exist or belongs to
// another user (an administrator sees every import of the clinic). With `mapeo` (a usable one,
// while the import is in preview) the per-line report is made again for that mapping.
std::optional<nlohmann::ordered_json> consultar(const std::string &id, const Quien &quien,
                                                const std::vector<std::string> *mapeo = nullptr);

// Opciones of the confirmation.
struct Confirmacion {
    std::vector<std::string> mapeo; // one field (or "ignorar") per column
    bool actualizar = false;        // existing patients: update (else skip)
    bool historia = false;          // appointments: past dates as history
};
// Starts the writing. Fails with a message for an unknown field, a mapping without the name, an
// import already confirmed, or another import for the same doctor still running.
Result<void> confirmar(const std::string &id, const Quien &quien, const Confirmacion &opciones);

// The refused lines as CSV (the file's columns and `motivo`), or nothing when there are none.
std::optional<std::string> rechazados_csv(const std::string &id, const Quien &quien);

// Removes what the import created and nobody has touched since; the message says how much.
Result<void> deshacer(const std::string &id, const Quien &quien);

// Removes imports never confirmed and files left behind for more than 24 hours.
void limpiar_vencidas();

// The folder of the uploads and refused-line files.
std::string carpeta();

} // namespace ostrevia::importacion
