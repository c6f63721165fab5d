#pragma once
// The fields an import fills and how a file's columns and cells become them: the field lists of
// patients and appointments, the mapping guessed from a spreadsheet's header names, dates in the
// forms clinics write them, and the check of one line before anything is written. Plain
// functions of their arguments, safe from any thread.

#include <nlohmann/json.hpp> // Linea holds a record
#include <optional>
#include <string>
#include <vector>

namespace ostrevia::importacion {

inline constexpr const char *kIgnorar = "ignorar";
// The optional column with a patient's real first date (an import is not a new patient).
inline constexpr const char *kFechaAlta = "fecha_alta";

enum class Tipo { pacientes, turnos };
const char *nombre_tipo(Tipo tipo); // "pacientes" or "turnos"
std::optional<Tipo> tipo_de(const std::string &nombre);

// The fields a column may be mapped to, in the order the page offers them ("ignorar" aside).
const std::vector<std::string> &campos(Tipo tipo);
// The label a page shows for a field.
std::string etiqueta(const std::string &campo);

// The field a header names, or "ignorar".
std::string adivinar_campo(Tipo tipo, const std::string &encabezado);
// The guessed field of each header; a field other than `nombre` (which joins a surname and a
// first name) goes to its first column only.
std::vector<std::string> adivinar_mapeo(Tipo tipo, const std::vector<std::string> &encabezados);

// A date written DD/MM/YYYY, D/M/YY (also with "-" or "."), or YYYY-MM-DD, as YYYY-MM-DD; "" for
// an empty cell; nothing when it is not a date. A two-digit year is taken in the last hundred
// years up to `anio_actual` (a birth date, or a visit, is never in the next century).
std::optional<std::string> normalizar_fecha(const std::string &texto, int anio_actual);

// One line of the file as the record it gives, with what is wrong with it.
struct Linea {
    long long numero = 0;             // as a spreadsheet numbers it: the header is line 1
    nlohmann::ordered_json datos;     // the mapped fields, trimmed, dates normalised; never null
    std::vector<std::string> errores; // reasons to refuse the line
};
// The cells of one row mapped (`mapeo[i]` for cell i; missing cells read as empty, surplus
// ones are ignored): the columns mapped to `nombre` joined by a blank, each cell trimmed and
// without our writer's formula guard, the dates normalised, the lengths and the required
// fields checked.
Linea leer_linea(Tipo tipo, const std::vector<std::string> &mapeo,
                 const std::vector<std::string> &celdas, long long numero, int anio_actual);

// The per-line report entries a page and the API show: {linea, tipo ("error" or "aviso"),
// mensaje}.
nlohmann::ordered_json problema(long long linea, const std::string &tipo,
                                const std::string &mensaje);

} // namespace ostrevia::importacion
