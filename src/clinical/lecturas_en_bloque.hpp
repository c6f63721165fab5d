#pragma once
// How the access log records a read of many rows at once (an export, a list, a search): one row
// that says who read, what, and how many rows it carried, e.g. the action
// "exportacion_turnos_csv: 30 filas". It names no patient; the doctor whose patients were read,
// or nothing for the whole clinic.

#include <cstddef>
#include <string>

namespace ostrevia {

class Database;

// Hands that row to `base`'s access log (Database::registrar_acceso): `usuario` read `filas`
// rows of `accion`, of the patients of `medico` ("" for the whole clinic). A read that gave no
// row read nothing, and writes none.
void registrar_lectura_en_bloque(const Database &base, const std::string &usuario,
                                 const std::string &accion, std::size_t filas,
                                 const std::string &medico);

} // namespace ostrevia
