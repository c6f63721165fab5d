/*
 * Cleans, checks and escapes byte strings, with no state kept between calls. The trimming, case
 * and HTML functions compare single ASCII bytes, which never occur inside a multi-byte UTF-8
 * character, so accented text passes through whole. Strict decoding happens in one place,
 * decode_utf8, and the validity check and the log escaping advance by the length it returns.
 * Character counting and cutting look only at lead bytes and do not validate.
 */
#include "util/text.hpp"

#include <cstdio>

namespace ostrevia::util {

// Strips a narrower set than trim does: form feeds and vertical tabs at the end stay.
std::string rtrim(std::string s) {
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) {
        s.pop_back();
    }
    return s;
}

std::string trim(const std::string &s) {
    constexpr const char *kSpace = " \t\r\n\f\v";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string::npos)
        return "";
    // Both positions are inclusive, hence the + 1: for "  ab " first is 2 and last is 3, giving 2
    // bytes.
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The result points into the caller's bytes, so it must not outlive them.
std::string_view trim_header_space(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

std::string to_lower(std::string s) {
    for (auto &c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

bool has_text(const std::optional<std::string> &v) {
    return v && !v->empty();
}

std::optional<std::string> text_or_none(const std::string &v) {
    if (v.empty())
        return std::nullopt;
    return v;
}

std::optional<std::string> text_or_none(const std::optional<std::string> &v) {
    if (!v || v->empty())
        return std::nullopt;
    return v;
}

// `i` must be below s.size(), as the first byte is read unchecked. On a 0 return `cp` may hold a
// partial value.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t &cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    if ((b0 & 0xE0) == 0xC0) {
        n = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: for C3 A9, 0x03 shifted left by six, with 0x29
        // added, gives 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest value that needs each length, indexed by `n`. C0 80 decodes to 0, below 0x80, so it
    // is refused as overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    char32_t cp = 0;
    while (i < s.size()) {
        const std::size_t n = decode_utf8(s, i, cp);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::size_t utf8_length(const std::string &s) {
    std::size_t n = 0;
    for (const char c : s) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

std::string utf8_prefix(const std::string &s, std::size_t max_chars) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // `n` grows only on lead bytes, so the cut falls just before the character after the last
        // one kept: "añb" with 2 stops at byte 3.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == max_chars)
            return s.substr(0, i);
    }
    return s;
}

std::string escape_control(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto hex = [&](const char *format, unsigned value) {
        char code[8];
        std::snprintf(code, sizeof code, format, value);
        out += code;
    };
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        const std::size_t n = decode_utf8(s, i, cp);
        if (n == 0) {
            hex("\\x%02X", static_cast<unsigned char>(s[i]));
            // Only one byte is skipped, so a valid character right after a bad byte is still
            // decoded.
            ++i;
            continue;
        }
        if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\\') {
            out += "\\\\";
        } else if (cp < 0x20 || cp == 0x7F) {
            hex("\\x%02X", static_cast<unsigned>(cp));
        } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
            hex("\\u%04X", static_cast<unsigned>(cp));
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string escape_html(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // One pass over the input, so the "&" of an entity just added is not escaped again. The
    // apostrophe stays as it is, so attribute values need double quotes.
    for (const char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

} // namespace ostrevia::util
