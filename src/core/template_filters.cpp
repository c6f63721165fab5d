/*
 * Turns dates and times held as text into the short forms of the pages. The time check parses its
 * whole trimmed input and refuses a bad one, while the two formatters look for the first stretch
 * of the right shape and do not check its ranges.
 */
#include "core/template_filters.hpp"

#include "core/config.hpp"

namespace ostrevia::template_filters {

namespace {

bool digit(char c) {
    return c >= '0' && c <= '9';
}

bool all_digits(const std::string &s) {
    for (const char c : s) {
        if (!digit(c))
            return false;
    }
    // An empty string passes the loop untested, so it is refused here.
    return !s.empty();
}

} // namespace

std::optional<std::string> normalizar_hora_turno(const std::optional<std::string> &valor_hora) {
    const std::string t = trim(valor_hora.value_or(""));
    std::string hh;
    std::string mm;
    const auto colon = t.find(':');
    if (colon != std::string::npos) {
        hh = t.substr(0, colon);
        mm = t.substr(colon + 1);
        // The digit checks keep std::stoi below from throwing; "9:5" and "09:30:00" both fail on
        // the length of the minutes.
        if (hh.empty() || hh.size() > 2 || !all_digits(hh) || mm.size() != 2 || !all_digits(mm)) {
            return std::nullopt;
        }
    } else if ((t.size() == 3 || t.size() == 4) && all_digits(t)) {
        // "930" is padded to "0930", which splits into 09 and 30.
        const std::string four = std::string(4 - t.size(), '0') + t;
        hh = four.substr(0, 2);
        mm = four.substr(2, 2);
    } else {
        return std::nullopt;
    }
    const int h = std::stoi(hh);
    const int m = std::stoi(mm);
    if (h > 23 || m > 59)
        return std::nullopt;
    auto two = [](int v) {
        return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10);
    };
    return two(h) + ":" + two(m);
}

std::string formatear_fecha_corta(const std::string &valor) {
    if (valor.empty())
        return "";
    // Written as a sum because size() - 10 would wrap around for a shorter text.
    for (std::size_t i = 0; i + 10 <= valor.size(); ++i) {
        const char *p = valor.data() + i;
        if (digit(p[0]) && digit(p[1]) && digit(p[2]) && digit(p[3]) && p[4] == '-' &&
            digit(p[5]) && digit(p[6]) && p[7] == '-' && digit(p[8]) && digit(p[9])) {
            return std::string(p + 8, 2) + "/" + std::string(p + 5, 2) + "/" + std::string(p, 4);
        }
    }
    return valor;
}

std::string formatear_hora_corta(const std::string &valor) {
    if (valor.empty())
        return "";
    // In "2024-05-01T14:05:33" the first match starts at index 11 and gives "14:05".
    for (std::size_t i = 0; i + 5 <= valor.size(); ++i) {
        const char *p = valor.data() + i;
        if (digit(p[0]) && digit(p[1]) && p[2] == ':' && digit(p[3]) && digit(p[4])) {
            return std::string(p, 5);
        }
    }
    return valor;
}

} // namespace ostrevia::template_filters
