/*
 * Converts bytes to Base64 text and back, for the standard and the URL-safe alphabet. The four
 * public functions only choose an alphabet; `encode` and `decode` do the work in groups of three
 * bytes and four characters. Decoding accepts exactly the texts that encoding can produce, so each
 * byte string has one valid form per alphabet.
 */
#include "util/base64.hpp"

#include <array>

namespace ostrevia::util {

namespace {

// A character's position is the six-bit value it stands for, so the order must not change; the two
// alphabets differ only at positions 62 and 63.
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(const std::string &in, const char *alphabet) {
    std::string out;
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Read as unsigned, since a negative `char` would spread its sign bits over the whole group
    // when shifted.
    const auto *p = reinterpret_cast<const unsigned char *>(in.data());
    for (; i + 3 <= in.size(); i += 3) {
        // Three bytes form 24 bits, cut into four values of six: "Man" becomes "TWFu".
        const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = in.size() - i;
    if (rest == 1) {
        // One byte left fills two characters, the second with four zero bits at its end: "M"
        // becomes "TQ==".
        const unsigned v = p[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        // Two bytes left fill three characters, the last with two zero bits at its end: "Ma"
        // becomes "TWE=".
        const unsigned v = (p[i] << 16) | (p[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Gives nothing at the first fault and never a partial result. "TQ==" decodes to "M", but "TR=="
// is refused: R is 17, whose low four bits are not zero.
std::optional<std::string> decode(const std::string &in, const char *alphabet) {
    std::array<int, 256> table{};
    // -1 marks a byte outside the alphabet; "=" is among them, so padding in a wrong place is
    // refused by the same lookup.
    table.fill(-1);
    for (int k = 0; k < 64; ++k)
        table[static_cast<unsigned char>(alphabet[k])] = k;
    // An empty text passes this test and decodes to an empty string.
    if (in.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const unsigned char c = static_cast<unsigned char>(in[i + k]);
            // Padding counts only as the third or fourth character of the last group.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0)
                return std::nullopt; // data after padding
            v[k] = table[c];
            if (v[k] < 0)
                return std::nullopt;
        }
        const unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>((bits >> 16) & 0xFF);
        // One "=" means that the group holds two bytes, and two mean one.
        if (pad < 2)
            out += static_cast<char>((bits >> 8) & 0xFF);
        if (pad < 1)
            out += static_cast<char>(bits & 0xFF);
        // Unused bits before the padding must be zero (canonical encoding).
        if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xF)))
            return std::nullopt;
    }
    return out;
}

} // namespace

std::string base64_encode(const std::string &bytes) {
    return encode(bytes, kStd);
}
std::string base64url_encode(const std::string &bytes) {
    return encode(bytes, kUrl);
}
std::optional<std::string> base64_decode(const std::string &text) {
    return decode(text, kStd);
}
std::optional<std::string> base64url_decode(const std::string &text) {
    return decode(text, kUrl);
}

} // namespace ostrevia::util
