/*
 * Pins the exact bytes that csv_field gives for one cell and csv_line for a whole row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/csv.hpp"

namespace ostrevia {
namespace {

// RFC 4180 quoting, and cells a spreadsheet would run as formulas written as text.
TEST(Csv, FieldsAreQuotedAsTheStandardSaysAndFormulasStayText) {
    struct Case {
        const char *what;
        std::string in, out;
    };
    // Guard and quotes are decided separately: a leading tab gets only the apostrophe, while a
    // leading carriage return gets both. The guard goes inside the quotes, so it is still the
    // cell's first character once the quoting is undone.
    const std::vector<Case> cases = {
        {"plain text", "Ana Pérez", "Ana Pérez"},
        {"empty", "", ""},
        {"a comma", "Pérez, Ana", "\"Pérez, Ana\""},
        {"double quotes", "José \"Pepe\"", "\"José \"\"Pepe\"\"\""},
        {"a line end", "línea 1\nlínea 2", "\"línea 1\nlínea 2\""},
        {"a formula", "=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"plus", "+54 11 5555", "'+54 11 5555"},
        {"minus", "-1+2", "'-1+2"},
        {"at sign", "@SUM(A1)", "'@SUM(A1)"},
        {"leading tab", "\t=1", "'\t=1"},
        {"leading carriage return", "\r=1", "\"'\r=1\""},
        {"a sign inside is harmless", "a=b-c", "a=b-c"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(util::csv_field(c.in), c.out) << c.what;
    // The empty cell stays as nothing between two commas, and a row without cells is still a line
    // end.
    EXPECT_EQ(util::csv_line({"fecha", "a,b", "", "=1"}), "fecha,\"a,b\",,'=1\r\n");
    EXPECT_EQ(util::csv_line({}), "\r\n");
}

} // namespace
} // namespace ostrevia
