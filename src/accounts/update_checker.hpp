#pragma once
// Asks the central server for the latest published version and compares it with ours.

#include <optional>
#include <string>
#include <vector>

namespace ostrevia::update_checker {

struct Resultado {
    bool hay_actualizacion = false;
    std::string version_actual;
    std::string version_nueva;
    std::string url;
};

// "v1.10rc2" -> {"1", "102"}: the number formed by the digits of each dot-separated piece, "0"
// for a piece without any. Numbers are written in decimal without leading zeros and may be of
// any length (a piece of twenty digits does not overflow).
std::vector<std::string> _parse_version(const std::string &version);
// Element by element; a sequence that is the beginning of the other is the older one.
bool es_mas_nueva(const std::string &candidata, const std::string &actual);
// Nothing when no usable answer could be had (never an error).
std::optional<Resultado> verificar_actualizacion();

} // namespace ostrevia::update_checker
