/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call for data in memory and in 64 KiB
 * pieces for a file; both ways turn the raw digest into text with to_hex and throw on failure.
 */
#include "util/digest.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include <stdexcept>

#include "util/random.hpp"

namespace ostrevia::util {

std::string sha256_hex(const std::string &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("Error al calcular SHA-256");
    }
    return to_hex(std::string(reinterpret_cast<const char *>(digest), len));
}

std::string sha256_file_hex(const std::string &path, long long limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("No se pudo leer " + path);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("Error al calcular SHA-256");
    }
    std::vector<char> buffer(1 << 16);
    // A negative limit never changes, so the loop runs to the end of the file. A limit of 100000
    // takes 65536 bytes, then 34464, and stops at 0.
    long long left = limit;
    while (in && left != 0) {
        const auto want = left < 0 ? static_cast<long long>(buffer.size())
                                   : std::min(left, static_cast<long long>(buffer.size()));
        in.read(buffer.data(), static_cast<std::streamsize>(want));
        // A short last piece puts the stream in a failed state, which ends the loop, but its bytes
        // still belong in the digest.
        const auto n = in.gcount();
        if (left > 0)
            left -= n;
        if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) {
            throw std::runtime_error("Error al calcular SHA-256");
        }
    }
    // End of file sets only the eof and fail bits; the bad bit means a read error, and a partial
    // digest must not pass for the file's.
    if (in.bad())
        throw std::runtime_error("No se pudo leer " + path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
        throw std::runtime_error("Error al calcular SHA-256");
    return to_hex(std::string(reinterpret_cast<const char *>(digest), len));
}

} // namespace ostrevia::util
