/*
 * Splits one text by each candidate separator twice, once through the CSV parser and once by plain
 * scanning, and collects the cells that start a formula under either reading.
 */
#include "support/csv_checks.hpp"

#include <string_view>

#include "util/csv_reader.hpp"

namespace ostrevia::testing {

namespace {

bool starts_a_formula(std::string_view cell) {
    // Only spaces are skipped, so a leading tab or CR is itself the character tested; an empty or
    // blank cell gives npos.
    const std::size_t k = cell.find_first_not_of(' ');
    return k != std::string_view::npos &&
           std::string_view("=+-@\t\r").find(cell[k]) != std::string_view::npos;
}

} // namespace

std::vector<std::string> formula_cells(const std::string &text) {
    std::vector<std::string> out;
    for (const char separator : {',', ';', '\t'}) {
        const std::string name = separator == '\t' ? "tab" : std::string(1, separator);
        for (const auto &row : util::parse_csv(text, separator))
            for (const auto &cell : row)
                if (starts_a_formula(cell))
                    out.push_back(name + ", quotes honoured: " + cell);
        std::size_t begin = 0;
        // Going one step past the end closes the last cell: "a,=b" split on "," yields "a" at i =
        // 1 and "=b" at i = 4.
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (i < text.size() && text[i] != separator && text[i] != '\r' && text[i] != '\n')
                continue;
            std::string_view cell = std::string_view(text).substr(begin, i - begin);
            if (!cell.empty() && cell.front() == '"')
                cell.remove_prefix(1);
            if (starts_a_formula(cell))
                out.push_back(name + ", quotes ignored: " + std::string(cell));
            begin = i + 1;
        }
    }
    return out;
}

} // namespace ostrevia::testing
