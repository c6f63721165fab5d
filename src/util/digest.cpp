#include "util/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "util/random.hpp"

namespace ostrevia::util {

std::string sha256_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("Error al calcular SHA-256");
    }
    return to_hex(std::string(reinterpret_cast<const char*>(digest), len));
}

}  // namespace ostrevia::util
