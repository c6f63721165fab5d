#pragma once
// How long each form field may be. One-line fields (names, e-mail addresses, documents, ...) take
// up to 200 characters, the free texts of a consultation and of the desk up to 20,000; every
// form's values are checked against these before anything is stored.

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace ostrevia::field_limits {

inline constexpr std::size_t kLinea = 200;
inline constexpr std::size_t kTextoLibre = 20000;

struct Limite {
    std::string etiqueta; // the field's name as its form shows it
    std::size_t maximo;
};

// The limit of a form field by its name; a field the table does not know is a one-line field.
Limite de(const std::string &campo);

// Characters (not bytes) of a UTF-8 text.
std::size_t caracteres(const std::string &texto);

// "El campo {campo} admite hasta {n} caracteres." for the first value longer than its field
// admits, or nothing when all fit.
std::optional<std::string> excedido(const std::multimap<std::string, std::string> &valores);

} // namespace ostrevia::field_limits
