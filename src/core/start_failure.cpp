/*
 * Writes why a program could not start to standard error, telling configuration errors apart by
 * the exception's dynamic type.
 */
#include "core/start_failure.hpp"

#include <iostream>

#include "core/config.hpp"

namespace ostrevia {

int start_failure(const std::exception &e, const std::string &programa) {
    if (dynamic_cast<const ConfigError *>(&e)) {
        std::cerr << "Error de configuración: " << e.what() << std::endl;
    } else {
        std::cerr << "No se pudo iniciar " << programa << ": " << e.what() << std::endl;
    }
    return 1;
}

} // namespace ostrevia
