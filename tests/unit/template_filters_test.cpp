/*
 * Runs the three formatting filters over tables of input and expected text. The time normaliser
 * validates what a user typed and gives no value when it is not a time, whereas the two short
 * formatters never refuse: text in which they find nothing to shorten comes back unchanged.
 */
#include <gtest/gtest.h>

#include "core/template_filters.hpp"

namespace ostrevia::template_filters {
namespace {

// Without a colon the last two digits are the minutes: "930" is 09:30, while "960" would be minute
// 60 and is refused. Two digits alone, as in "45", are too few, and "9:5" fails because minutes
// need both digits.
TEST(NormalizarHoraTurno, TypedTimes) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {"9:30", "09:30"},          {"  14:05 ", "14:05"},    {"930", "09:30"},
        {"0930", "09:30"},          {"2359", "23:59"},        {"00:00", "00:00"},
        {"000", "00:00"},           {"2400", std::nullopt},   {"24:00", std::nullopt},
        {"12:60", std::nullopt},    {"960", std::nullopt},    {"9:5", std::nullopt},
        {"09:30:00", std::nullopt}, {"9h30", std::nullopt},   {"12345", std::nullopt},
        {"45", std::nullopt},       {"", std::nullopt},       {std::nullopt, std::nullopt},
        {":30", std::nullopt},      {"123:45", std::nullopt}, {"-1:30", std::nullopt},
    };
    for (const auto &[in, out] : cases) {
        EXPECT_EQ(normalizar_hora_turno(in), out) << in.value_or("<nada>");
    }
}

// The date is found anywhere in the text and the words around it are dropped.
TEST(FechaCorta, ShortDates) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2024-03-07", "07/03/2024"},
        {"2024-03-07 10:15:00", "07/03/2024"},
        {"turno del 2024-12-31 a las 9", "31/12/2024"},
        {"07/03/2024", "07/03/2024"},
        {"", ""},
        {"sin fecha", "sin fecha"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(formatear_fecha_corta(in), out) << in;
}

// Seconds and a leading date are cut, but no zero is added: "9:30" stays as it is, unlike in
// normalizar_hora_turno.
TEST(HoraCorta, ShortTimes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"09:30:00", "09:30"}, {"2024-03-07 10:15:00", "10:15"}, {"9:30", "9:30"}, {"", ""},
        {"23:59", "23:59"},    {"mediodía", "mediodía"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(formatear_hora_corta(in), out) << in;
}

} // namespace
} // namespace ostrevia::template_filters
