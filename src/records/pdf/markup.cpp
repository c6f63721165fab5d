// Paragraph markup and the text conversion for the standard PDF fonts.

#include <cstdint>
#include <map>

#include "records/pdf/layout.hpp"
#include "records/pdf/layout_internal.hpp"
#include "util/text.hpp"

namespace ostrevia::pdf {

namespace {

// Windows-1252 bytes 0x80-0x9F that stand for characters outside Latin-1.
std::uint8_t cp1252_extra(std::uint32_t cp) {
    // The five bytes left out here, 0x81, 0x8D, 0x8F, 0x90 and 0x9D, have no character assigned in
    // Windows-1252. A code point missing from the table gives "?", so an emoji or a Greek letter
    // prints as one question mark.
    static const std::map<std::uint32_t, std::uint8_t> table = {
        {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85},
        {0x2020, 0x86}, {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A},
        {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92},
        {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97},
        {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C},
        {0x017E, 0x9E}, {0x0178, 0x9F}};
    const auto it = table.find(cp);
    return it == table.end() ? '?' : it->second;
}

// Encodes one code point as one to four bytes, so that parse_markup can mix characters from
// entities with literal UTF-8 text and convert both in one go. For 0xF1 (ñ) the two-byte branch
// gives 0xC0 | 3 = 0xC3 and then 0x80 | 0x31 = 0xB1.
void append_utf8(std::string &out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Takes the name without its "&" and ";" and gives the code point, first from the named table and
// then as a number: "#8364" gives 0x20AC, which later becomes byte 0x80. Whatever fails a check
// falls through to the throw at the end.
std::uint32_t entity(const std::string &name) {
    static const std::map<std::string, std::uint32_t> named = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0}};
    if (const auto it = named.find(name); it != named.end())
        return it->second;
    if (name.size() > 1 && name[0] == '#') {
        const bool hex = name[1] == 'x' || name[1] == 'X';
        const std::string digits = name.substr(hex ? 2 : 1);
        // Six digits hold the highest code point in hexadecimal, 10FFFF, and keep std::stoul far
        // from overflow. Leading zeros count towards the limit.
        if (!digits.empty() && digits.size() <= 6 &&
            digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") ==
                std::string::npos) {
            const unsigned long v = std::stoul(digits, nullptr, hex ? 16 : 10);
            if (v > 0 && v <= 0x10FFFF)
                return static_cast<std::uint32_t>(v);
        }
    }
    throw MarkupError("Texto con marcado inválido: entidad &" + name + ";");
}

} // namespace

std::string to_cp1252(const std::string &utf8) {
    std::string out;
    // The output never outgrows the input: each step uses up at least one byte and adds at most
    // one.
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp = 0;
        const std::size_t len = util::decode_utf8(utf8, i, cp);
        if (len == 0) {
            // A decoded length of 0 means no valid sequence starts here. Moving on by a single
            // byte lets decoding resume at the next one; without that step the loop would not end.
            out.push_back('?');
            ++i;
            continue;
        }
        i += len;
        // Line breaks and tabs turn into spaces, so a newline in the markup does not start a new
        // line; only <br/> does. Other control characters below 0x20, and 0x7F, are dropped.
        if (cp == '\t' || cp == '\n' || cp == '\r')
            out.push_back(' ');
        else if (cp < 0x20 || cp == 0x7F)
            continue;
        else if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF))
            out.push_back(static_cast<char>(cp));
        else
            out.push_back(static_cast<char>(cp1252_extra(cp)));
    }
    return out;
}

std::string escape_markup(const std::string &text) {
    // The markup reads the double quote's entity back as the quote itself.
    return util::escape_html(text);
}

namespace detail {

std::vector<Piece> parse_markup(const std::string &markup) {
    std::vector<Piece> pieces;
    std::string text;
    int bold = 0;
    // Closes the current stretch with the weight in force, so it has to run before a tag changes
    // `bold`. An empty stretch adds no piece.
    auto flush = [&] {
        if (!text.empty())
            pieces.push_back({to_cp1252(text), bold > 0, false});
        text.clear();
    };
    std::size_t i = 0;
    while (i < markup.size()) {
        const char c = markup[i];
        if (c == '&') {
            // The name may have up to nine characters, enough for "#x10FFFF" with eight. The limit
            // keeps a bare "&" from pairing with a semicolon far along the text.
            const auto end = markup.find(';', i);
            if (end == std::string::npos || end - i > 10) {
                throw MarkupError("Texto con marcado inválido: \"&\" sin entidad");
            }
            append_utf8(text, entity(markup.substr(i + 1, end - i - 1)));
            i = end + 1;
        } else if (c == '<') {
            const auto end = markup.find('>', i);
            if (end == std::string::npos)
                throw MarkupError("Texto con marcado inválido: \"<\" sin cerrar");
            // Spaces inside the tag are ignored, so "<br />" reads as "<br/>".
            std::string tag;
            for (std::size_t k = i + 1; k < end; ++k) {
                if (markup[k] != ' ')
                    tag.push_back(markup[k]);
            }
            flush();
            if (tag == "br/" || tag == "br") {
                pieces.push_back({"", false, true});
            } else if (tag == "b") {
                // A depth count and not a flag: in nested <b> tags the text stays bold until the
                // outermost one closes.
                ++bold;
            } else if (tag == "/b" && bold > 0) {
                --bold;
            } else {
                throw MarkupError("Texto con marcado inválido: etiqueta <" + tag + ">");
            }
            i = end + 1;
        } else if (c == '>') {
            throw MarkupError("Texto con marcado inválido: \">\" suelto");
        } else {
            text.push_back(c);
            ++i;
        }
    }
    flush();
    if (bold != 0)
        throw MarkupError("Texto con marcado inválido: <b> sin cerrar");
    return pieces;
}

} // namespace detail

} // namespace ostrevia::pdf
