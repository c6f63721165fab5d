#pragma once
// Helpers shared by the clinical store's source files (not for use elsewhere).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/db_backend.hpp"
#include "util/text.hpp"

namespace ostrevia::database_detail {

using db_backend::Value;
using Json = nlohmann::ordered_json;

// A JSON value of a record as a bound SQL value (null stays null).
Value json_value(const Json &v);
// The record's value for `key`, or `missing` when the record lacks the key.
Value field(const Json &datos, const char *key, Value missing = Value(""));
// Throws MissingFieldError when the record lacks the key.
void require(const Json &datos, const char *key);
using util::has_text;
// The local clock as YYYY-MM-DD HH:MM:SS.
std::string now_local();

Json rows_json(const std::vector<db_backend::ResultRow> &rows);
Json row_or_null(const std::optional<db_backend::ResultRow> &row);

// A 64-bit key for a PostgreSQL advisory lock, stable across processes and builds.
long long advisory_key(const std::string &text);

// The columns of `historia_clinica` besides `id`, in the order the table is created with.
const std::vector<const char *> &columnas_historia();

// A patient of `pacientes_actuales` (alias `a`) counts as new on the day of the first row
// (`a.primera_fecha`), unless that row was imported without its date (an imported patient counts
// at the "fecha de alta" mapped into fecha_registro, or not at all): the condition for the latter.
inline constexpr const char *kPrimerRegistroImportado =
    "NOT EXISTS (SELECT 1 FROM importacion_filas i WHERE i.tabla = 'historia_clinica' AND "
    "i.accion = 'creado' AND i.fecha_alta IS NULL AND i.registro_id = a.primer_registro_id)";

// Copies the `historia_clinica` rows (alias `h`) that `condicion` selects (a fixed fragment with
// `?` for `params`) into `historia_clinica_versiones` as they are now, each as its row's next
// version, with `accion`, the author (`autor`, or the row's owning doctor when empty), the local
// time and one new change id shared by all of them. Runs in the caller's unit of work, before
// the change itself, so that the change and its versions commit or roll back together: on
// PostgreSQL it locks the rows first, on SQLite the caller holds the write lock
// (Lock::immediate). Gives the number of rows copied.
long long guardar_versiones(db_backend::CompatConnection &c, const std::string &condicion,
                            const db_backend::Params &params, const char *accion,
                            const std::string &autor);

// Reads of the doctor's patient pages, in the caller's unit of work (`usuario` empty: any
// doctor's). The patient's latest row, or null.
Json paciente_info(db_backend::CompatConnection &c, const std::string &nombre,
                   const std::optional<std::string> &usuario);
// The patient's consultations (not the patient-only card), newest first, with `columnas`.
Json consultas_paciente(db_backend::CompatConnection &c, const std::string &columnas,
                        const std::string &nombre, const std::optional<std::string> &usuario);
// The columns of the consultation list of the patient page.
inline constexpr const char *kColumnasLista = "id, fecha_registro, diagnostico, motivo";
// The changes of the patient's personal data, as Database::get_historial_paciente gives them.
Json historial_paciente(db_backend::CompatConnection &c, const std::string &nombre,
                        const std::string &usuario);
// The latest accesses to the patient's record, as Database::accesos_paciente gives them.
Json accesos_paciente(db_backend::CompatConnection &c, const std::string &nombre,
                      const std::string &medico, long long limite);

// The condition of guardar_versiones for every row of one doctor's patient (name, doctor).
extern const char *const kPorPaciente;

// A patient-only row of `datos` (`nombre`, `usuario` and the personal fields), registered at
// `fecha_registro`, in the caller's unit of work; gives its id.
long long insertar_paciente(db_backend::CompatConnection &c, const Json &datos,
                            const std::string &fecha_registro);
// Database::actualizar_paciente in the caller's unit of work (which holds the write lock): the
// patient's rows versioned, then rewritten, and the doctor's appointments of that patient renamed.
void actualizar_paciente_en(db_backend::CompatConnection &c, const std::string &nombre_actual,
                            const std::string &usuario, const Json &datos,
                            const std::string &autor);

// Database::reservar_turno in the caller's unit of work: the slot's lock, the availability test
// and the insert; nothing when the slot is taken. `bloqueo_tomado`: the unit of work began with
// the write lock (Lock::immediate), as a batch of bookings does.
std::optional<long long> reservar_turno_en(db_backend::CompatConnection &c, const Json &datos,
                                           bool bloqueo_tomado);

// The create-if-absent statements of the letterhead, logos, professional data and issued
// documents tables, in the given dialect.
std::vector<std::string> tablas_documentos(bool pg);

} // namespace ostrevia::database_detail
