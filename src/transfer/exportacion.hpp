#pragma once
// Taking a clinic's records out: the patients as CSV (the columns the patient import reads, so
// that an export imports back to the same values), the appointments as CSV, and one patient's
// complete record as a ZIP archive. Every CSV is written by the project's one CSV writer
// (util/csv.hpp), UTF-8 with a byte order mark so that spreadsheets show the accents. Database
// errors reach the caller.

#include <optional>
#include <string>
#include <vector>

#include "clinical/database.hpp"

namespace ostrevia::exportacion {

// The columns of the patient CSV, in order (the patient import's field names).
const std::vector<std::string> &columnas_pacientes();
// A CSV export: the file's text and how many data rows it holds (for the access log).
struct Csv {
    std::string texto;
    std::size_t filas = 0;
};
// The current data of each patient of `medico`, by name; of every doctor of the clinic, with a
// first column `medico`, when none is given.
Csv pacientes_csv(const Database &registros, const std::optional<std::string> &medico);
// The clinic's appointments, by date and hour, in the appointment import's columns (and
// `estado`).
Csv turnos_csv(const Database &registros);

// One patient's complete record: `indice.html`, the complete-history PDF, every consultation as
// CSV and the study files (`estudios/`), with entry names that never leave the archive's folder.
struct Expediente {
    std::string zip;
    long long paciente_id = 0; // the patient's latest row, for the download audit
};
// Nothing when the doctor has no patient of that name. Throws when the archive cannot be made.
std::optional<Expediente> expediente_zip(const Database &registros, const std::string &nombre,
                                         const std::string &medico,
                                         const std::string &carpeta_estudios);

// A name for an archive entry: the last path segment of `nombre`, without control characters,
// "..", separators or a drive; "archivo" when nothing is left.
std::string nombre_de_entrada(const std::string &nombre);

} // namespace ostrevia::exportacion
