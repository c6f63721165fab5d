#pragma once
// How the programs end when they cannot start: one line on standard error and exit status 1.

#include <exception>
#include <string>

namespace ostrevia {

// "Error de configuración: …" for a ConfigError, "No se pudo iniciar {programa}: …" for any other
// error; gives 1, the programs' exit status for a failed start.
int start_failure(const std::exception &e, const std::string &programa);

} // namespace ostrevia
