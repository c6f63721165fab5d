/*
 * These tests cover the CSV import path: telling text from binary, converting bytes to UTF-8,
 * guessing the delimiter, splitting into rows, and stopping at size limits. Two of them also run
 * the writer, util::csv_line, and send its output back through sniff_delimiter, parse_csv and
 * csv_cell_value, so writer and reader have to change together. Most are tables whose "what" text
 * labels a failing row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/csv_checks.hpp"
#include "util/csv.hpp"
#include "util/csv_reader.hpp"

namespace ostrevia {
namespace {

using Rows = util::CsvRows;

TEST(CsvReader, DelimiterIsSniffedFromTheFirstLines) {
    struct Case {
        const char *what;
        std::string text;
        char expected;
    };
    // In the stray comma case ';' occurs once on all three lines, while ',' is missing from the
    // header and occurs once on each of the others, so the steadier ';' wins. Separators inside
    // quotes are left out of the count, and with no candidate at all the answer is ','.
    const std::vector<Case> cases = {
        {"semicolon of a Spanish-locale spreadsheet", "Nombre;DNI;Tel\nAna;1;2\n", ';'},
        {"comma", "Nombre,DNI,Tel\r\nAna,1,2\r\n", ','},
        {"tab", "Nombre\tDNI\nAna\t1\n", '\t'},
        {"commas inside quotes do not count",
         "Nombre;Dirección\n\"Pérez, Ana\";\"Calle 1, piso 2\"\n", ';'},
        {"semicolons inside quoted commas-file",
         "Nombre,Notas\n\"Ana\",\"a;b;c;d\"\n\"Luis\",\"x\"\n", ','},
        {"the consistent one wins over a stray comma",
         "Apellido y nombre;Dirección\nPérez, Ana;Calle 1\nGómez, Luis;Calle 2\n", ';'},
        {"a single column falls back to comma", "Nombre\nAna\n", ','},
        {"no line end at the end", "a;b", ';'},
    };
    for (const auto &c : cases)
        EXPECT_EQ(util::sniff_delimiter(c.text), c.expected) << c.what;
}

TEST(CsvReader, QuotingFollowsTheStandard) {
    struct Case {
        const char *what;
        std::string text;
        char delimiter;
        Rows expected;
    };
    // A line of only delimiters is a real row of empty fields (",," gives three), whereas an empty
    // line gives no row. Quotes protect delimiters and line breaks, and a doubled quote inside
    // them stands for one.
    const std::vector<Case> cases = {
        {"plain", "a;b\r\nc;d\r\n", ';', {{"a", "b"}, {"c", "d"}}},
        {"delimiter inside quotes", "\"a;1\";b\n", ';', {{"a;1", "b"}}},
        {"doubled quotes", "\"José \"\"Pepe\"\"\",x\n", ',', {{"José \"Pepe\"", "x"}}},
        {"line break inside quotes",
         "\"línea 1\nlínea 2\",x\ny,z\n",
         ',',
         {{"línea 1\nlínea 2", "x"}, {"y", "z"}}},
        {"empty fields kept", "a,,c\n,,\n", ',', {{"a", "", "c"}, {"", "", ""}}},
        {"blank lines skipped", "a,b\n\n\nc,d\n", ',', {{"a", "b"}, {"c", "d"}}},
        {"last line without its end", "a\tb\nc\td", '\t', {{"a", "b"}, {"c", "d"}}},
        {"tab-separated keeps empty cells", "a\t\tc\n", '\t', {{"a", "", "c"}}},
        {"blanks around unquoted fields go", "a , b\n", ',', {{"a", "b"}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(util::parse_csv(c.text, c.delimiter), c.expected) << c.what;
}

TEST(CsvReader, EncodingsArriveAsUtf8) {
    struct Case {
        const char *what;
        std::string bytes;
        std::string text;
        std::string encoding;
    };
    // Some literals are split because a hex escape takes in every hex digit after it: "\xF1a"
    // would be read as one escape. Byte 0x81 has no character in Windows-1252, so that input is
    // read as ISO-8859-1, where it becomes U+0081, written C2 81 in UTF-8. The byte order mark is
    // dropped from the text.
    const std::vector<Case> cases = {
        {"UTF-8", "Peña;Nuñez", "Peña;Nuñez", "UTF-8"},
        {"UTF-8 with byte order mark", "\xEF\xBB\xBFPeña", "Peña", "UTF-8"},
        {"Windows-1252",
         "Pe\xF1"
         "a;Nu\xF1"
         "ez;Jos\xE9",
         "Peña;Nuñez;José", "WINDOWS-1252"},
        {"Windows-1252 only characters",
         "\x80 \x93"
         "cita\x94",
         "€ “cita”", "WINDOWS-1252"},
        {"Latin-1 byte Windows-1252 lacks",
         "a\x81"
         "b\xE1",
         "a\xC2\x81"
         "bá",
         "ISO-8859-1"},
        {"plain ASCII", "Ana", "Ana", "UTF-8"},
    };
    for (const auto &c : cases) {
        const auto out = util::to_utf8(c.bytes);
        EXPECT_EQ(out.texto, c.text) << c.what;
        EXPECT_EQ(out.codificacion, c.encoding) << c.what;
    }
}

TEST(CsvReader, TextIsToldFromOtherFiles) {
    EXPECT_TRUE(util::looks_like_text("Nombre;DNI\r\nAna;1\r\n"));
    // A lone 0xF1 is not valid UTF-8, yet text in an older single-byte encoding must still be
    // accepted.
    EXPECT_TRUE(util::looks_like_text("Pe\xF1"
                                      "a\tx"));
    // The explicit length keeps the two zero bytes, since building from the literal alone would
    // stop at the first one.
    EXPECT_FALSE(util::looks_like_text(std::string("PK\x03\x04\0\0", 6)));
    // There is no zero byte here: the run of control characters must be enough to reject it.
    EXPECT_FALSE(util::looks_like_text("%PDF\x01\x02\x03\x04\x05\x06\x07\x08"));
}

// What the one writer writes, the reader gives back unchanged, formula guards included.
TEST(CsvReader, WriterOutputReadsBackToTheSameValues) {
    // "'+already guarded" starts out looking like a guarded cell, so the writer must mark it in a
    // way that lets the reader return the user's own apostrophe.
    const std::vector<std::string> values = {
        "+54 11 5555-0000",
        "=SUMA(A1)",
        "-3",
        "@x",
        "'+already guarded",
        "'plain apostrophe",
        "Pérez, Ana",
        "José \"Pepe\"",
        "línea 1\r\nlínea 2",
        "",
        "a=b",
    };
    std::string text = util::csv_line(values) + util::csv_line({"x", "y"});
    const Rows rows = util::parse_csv(text, util::sniff_delimiter(text));
    // Fatal, like the next check, because the loop indexes into the row.
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(rows[0].size(), values.size());
    // parse_csv returns cells as written, guard included; csv_cell_value is what takes the guard
    // off.
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(util::csv_cell_value(rows[0][i]), values[i]) << i;
}

// A table a hostile user could type into patients' and appointments' fields, written by the one
// writer: opened with ",", ";" or tab as the separator, by a reader that honours quotes (libcsv)
// or by one that ignores them, no cell begins a formula; the project's reader gives it back.
TEST(CsvReader, AHostileTableStartsNoFormulaWhicheverSeparatorSplitsIt) {
    // The cells hide formula starts behind ';', tabs, line breaks, commas and quotes, so a reader
    // splitting at any of these could begin a cell with one.
    const Rows table = {
        {"nombre", "contacto", "notas", "otro"},
        {"Ana;=cmd|' /C calc'!A0;", "+54 11 5555", "a;\"=1+1\"", "x"},
        {"x\n=HYPERLINK(\"http://x\")", "Luis\t-2+3+cmd|' /C calc'!A0", "=1;=2,=3\t=4", ""},
        {"''=1", "a; @SUMA(A1)", "nota\r\n- punto\r- otro", "' =1"},
        {";", "\t", "a,", "\"=1\""},
        {"x", "Ana;=cmd|' /C calc'!A0;", "y", "Ana\t=cmd|' /C calc'!A0"},
    };
    std::string text;
    for (const auto &row : table)
        text += util::csv_line(row);

    // The cells are full of semicolons and tabs, but the writer's own comma must still be
    // recognised.
    ASSERT_EQ(util::sniff_delimiter(text), ',');
    const Rows read = util::parse_csv(text, ',');
    ASSERT_EQ(read.size(), table.size());
    for (std::size_t r = 0; r < table.size(); ++r) {
        ASSERT_EQ(read[r].size(), table[r].size()) << r;
        for (std::size_t c = 0; c < table[r].size(); ++c)
            EXPECT_EQ(util::csv_cell_value(read[r][c]), table[r][c]) << r << "," << c;
    }

    // Works on the raw text, not the parsed rows, because the danger lies in how other programs
    // split it. Comparing with an empty list makes a failure print the cells found.
    EXPECT_EQ(testing::formula_cells(text), std::vector<std::string>{});
}

// The bounds stop the reading at the first row over them: the rows before it are all there is,
// and the line named is the one where that row begins (blank lines and line ends inside quotes
// counted).
TEST(CsvReader, ReadingStopsAtTheFirstRowOverABound) {
    using Bound = util::CsvOverLimit::Bound;
    // fields(3) gives "c;c;c\n", so the result has 2n bytes; this is why substr(0, 11) on
    // fields(6) removes just the line end.
    auto fields = [](std::size_t n) {
        std::string line;
        for (std::size_t i = 0; i < n; ++i)
            line += (i ? ";" : "") + std::string("c");
        return line + "\n";
    };
    // At most 5 fields and 40 bytes in a row; reaching either number exactly is still allowed.
    const util::CsvLimits limits{5, 40};
    struct Case {
        const char *what;
        std::string text;
        std::size_t rows;
        std::optional<Bound> bound;
        // Counted from 1 and compared only when a bound is expected.
        std::size_t line = 0;
    };
    const std::vector<Case> cases = {
        {"at both bounds", fields(5) + std::string(40, 'x') + "\n" + fields(5), 3, {}},
        {"one field more", "a;b\n\n" + fields(6) + fields(1), 1, Bound::fields, 3},
        {"one field more on the last line, without its end", "a\n" + fields(6).substr(0, 11), 1,
         Bound::fields, 2},
        {"one byte more", "a\r\n" + std::string(41, 'x') + "\r\nb\r\n", 1, Bound::row_bytes, 2},
        {"a quoted field's lines make one row",
         "a\n\"" + std::string(20, 'x') + "\n" + std::string(20, 'x') + "\"\nb\n", 1,
         Bound::row_bytes, 2},
        {"quoted lines within the bound", "a\n\"x\ny\"\n\"z\"\n", 3, {}},
        {"a stray quote in an unquoted field ends its row",
         std::string("5\" pulgadas\n") + "1\"\n" + std::string(39, 'x') + "\n",
         3,
         {}},
        {"blank lines are not a row", "a\n" + std::string(30, ' ') + "\n\n" + fields(2), 2, {}},
    };
    for (const auto &c : cases) {
        const auto out = util::read_csv(c.text, ';', limits);
        EXPECT_EQ(out.rows.size(), c.rows) << c.what;
        // Fatal, so that out.over surely holds a value when it is dereferenced below.
        ASSERT_EQ(out.over.has_value(), c.bound.has_value()) << c.what;
        if (c.bound) {
            EXPECT_EQ(out.over->bound, *c.bound) << c.what;
            EXPECT_EQ(out.over->line, c.line) << c.what;
        }
        // The row that went over must not be handed back, not even in part, so what remains keeps
        // to the field limit.
        for (const auto &row : out.rows)
            EXPECT_LE(row.size(), limits.max_fields) << c.what;
    }
}

} // namespace
} // namespace ostrevia
