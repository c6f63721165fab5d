/*
 * Draws bytes from OpenSSL's generator and writes them as hexadecimal text; the UUID function
 * combines both steps.
 */
#include "util/random.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace ostrevia::util {

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (n > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), static_cast<int>(n)) != 1) {
        throw std::runtime_error("no se pudo obtener azar criptográfico");
    }
    return out;
}

std::string to_hex(const std::string &bytes) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0F]);
    }
    return out;
}

std::string uuid4_hex() {
    std::string b = random_bytes(16);
    // Sets the high half of byte 6 to the version, 4, and keeps the low half random: 0xA7 becomes
    // 0x47.
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
    // Sets the top two bits to the variant, binary 10: 0xF3 becomes 0xB3.
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
    return to_hex(b);
}

} // namespace ostrevia::util
