#include "core/cloud_backup_crypto.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "core/crypto_utils.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"
#include "util/files.hpp"
#include "util/random.hpp"

namespace ostrevia::cloud_backup_crypto {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;

} // namespace

std::string generar_salt() {
    return util::base64url_encode(util::random_bytes(kSaltBytes));
}

std::string derivar_clave(const std::string &password, const std::string &salt_b64) {
    // Strict decoding: the URL-safe alphabet only, with its trailing "=" signs.
    const auto salt = util::base64url_decode(salt_b64);
    if (!salt)
        throw std::invalid_argument("La sal no es base64 URL-safe válido");
    std::string key(kKeyBytes, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char *>(salt->data()),
                          static_cast<int>(salt->size()), PBKDF2_ITERATIONS, EVP_sha256(),
                          static_cast<int>(key.size()),
                          reinterpret_cast<unsigned char *>(key.data())) != 1) {
        throw std::runtime_error("Error en la derivación PBKDF2");
    }
    return util::base64url_encode(key);
}

std::pair<std::string, std::string> cifrar_archivo(const std::string &path_in,
                                                   const std::string &clave_b64) {
    const Fernet fernet(clave_b64);
    std::string content;
    if (!util::read_file(path_in, content)) {
        throw std::runtime_error("No se pudo leer el archivo " + path_in);
    }
    const std::string token = fernet.encrypt(content);
    const std::string path_out = path_in + ".enc";
    // Written beside the input under a temporary name and renamed over any older file, so a
    // failed write never leaves a partial ".enc" behind.
    const std::string error = util::replace_file_atomically(path_out, token);
    if (!error.empty()) {
        throw std::runtime_error("No se pudo escribir " + path_out + ": " + error);
    }
    return {path_out, util::sha256_hex(token)};
}

} // namespace ostrevia::cloud_backup_crypto
