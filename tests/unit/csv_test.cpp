/*
 * Checks how util::csv_field turns one cell into CSV text and how util::csv_line joins cells into
 * a record. Each table row pairs an input with the exact text wanted, so quoting and the
 * apostrophe that guards a formula are checked together. The last two checks cover whole records,
 * where the same rules meet the commas and the line end.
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
    // The apostrophe goes in front of the part that starts a formula, and the quotes then enclose
    // the whole cell: a,-1+1 becomes a,'-1+1 and is written as "a,'-1+1".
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
        {"leading tab", "\t1", "\"'\t1\""},
        {"leading carriage return", "\r1", "\"'\r1\""},
        {"a sign inside is harmless", "a=b-c", "a=b-c"},
        {"blanks before a formula", "  =1", "'  =1"},
        {"apostrophes before a formula get one more", "''=1", "'''=1"},
        {"apostrophes alone stay", "''", "''"},
        // Any separator a spreadsheet may split on is quoted, and the text after it guarded.
        {"a semicolon", "Ana;Luis", "\"Ana;Luis\""},
        {"a tab", "Ana\tLuis", "\"Ana\tLuis\""},
        {"a formula after a semicolon", "Ana;=cmd|' /C calc'!A0;", "\"Ana;'=cmd|' /C calc'!A0;\""},
        {"after a comma", "a,-1+1", "\"a,'-1+1\""},
        {"after a tab, with blanks", "a\t @x", "\"a\t' @x\""},
        {"after a line end", "nota\n+54", "\"nota\n'+54\""},
        {"after a carriage return and line end", "nota\r\n=1", "\"nota\r\n'=1\""},
        {"a quoted formula after a separator", "a; \"=1\"", "\"a;' \"\"=1\"\"\""},
        {"a quoted formula at the start", "\"=1\"", "\"'\"\"=1\"\"\""},
        {"a quoted text is only quoted", "a,\"Pepe\"", "\"a,\"\"Pepe\"\"\""},
        {"separators in a row", ";;=1", "\";;'=1\""},
        {"a tab after a separator", "a;\t=1", "\"a;'\t'=1\""},
        {"a separator at the end", "a;", "\"a;\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(util::csv_field(c.in), c.out) << c.what;
    // An empty cell leaves two commas side by side, and a guarded cell without a separator stays
    // unquoted, as '=1 does.
    EXPECT_EQ(util::csv_line({"fecha", "a,b", "", "=1", "a;b"}), "fecha,\"a,b\",,'=1,\"a;b\"\r\n");
    // A record without cells is still a line, so it gives the line end alone.
    EXPECT_EQ(util::csv_line({}), "\r\n");
}

} // namespace
} // namespace ostrevia
