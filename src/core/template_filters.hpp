#pragma once
// Date and time forms for the pages, and the check of a time typed into a form.

#include <optional>
#include <string>

namespace ostrevia::template_filters {

// "9:30", "930", "0930" -> "09:30"; nothing when the text is not a valid time of day.
std::optional<std::string> normalizar_hora_turno(const std::optional<std::string> &valor_hora);
// The first YYYY-MM-DD in the text as DD/MM/YYYY; other text unchanged; empty stays empty.
std::string formatear_fecha_corta(const std::string &valor);
// The first HH:MM in the text; other text unchanged; empty stays empty.
std::string formatear_hora_corta(const std::string &valor);

} // namespace ostrevia::template_filters
