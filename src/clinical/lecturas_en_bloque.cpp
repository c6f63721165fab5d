/*
 * Writes one access-log row for a bulk read, putting the count and its singular or plural noun
 * after the action, as in "x: 1 fila".
 */
#include "clinical/lecturas_en_bloque.hpp"

#include "clinical/database.hpp"

namespace ostrevia {

void registrar_lectura_en_bloque(const Database &base, const std::string &usuario,
                                 const std::string &accion, std::size_t filas,
                                 const std::string &medico) {
    if (filas == 0)
        return;
    base.registrar_acceso(usuario,
                          accion + ": " + std::to_string(filas) + (filas == 1 ? " fila" : " filas"),
                          "", medico);
}

} // namespace ostrevia
