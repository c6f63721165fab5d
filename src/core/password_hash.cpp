#include "core/password_hash.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>
#include <stdexcept>

namespace ostrevia::password_hash {

namespace {

bool is_bcrypt_hash(const std::string &h) {
    // $2a$, $2b$ or $2y$, a two-digit cost, then 22 characters of salt and 31 of hash.
    if (h.size() != 60 || h.compare(0, 2, "$2") != 0 || h[3] != '$' || h[6] != '$')
        return false;
    if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y')
        return false;
    if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9')
        return false;
    for (std::size_t i = 7; i < h.size(); ++i) {
        const char c = h[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '/';
        if (!ok)
            return false;
    }
    return true;
}

void refuse_nul(const std::string &password) {
    // crypt() reads a C string: a NUL byte would silently shorten the password.
    if (password.find('\0') != std::string::npos) {
        throw std::invalid_argument("La contraseña no puede contener caracteres nulos");
    }
}

// crypt_data is about 32 KiB: never on a request thread's stack.
std::string bcrypt(const std::string &password, const char *setting) {
    auto data = std::make_unique<crypt_data>();
    const char *out = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
    if (!out || out[0] == '*')
        throw std::runtime_error("Error de bcrypt");
    return out;
}

} // namespace

std::string hash(const std::string &password, int cost) {
    refuse_nul(password);
    // Checked here: libxcrypt would quietly take a cost of 0 as its own default.
    if (cost < kMinimumCost || cost > 31) {
        throw std::invalid_argument("Costo de bcrypt fuera de rango");
    }
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: libxcrypt takes them from the operating system.
    if (!crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting)) {
        throw std::runtime_error("No se pudo generar la sal de bcrypt");
    }
    return bcrypt(password, setting);
}

bool verify(const std::string &password, const std::string &stored) {
    if (!is_bcrypt_hash(stored)) {
        throw std::invalid_argument("El hash de contraseña almacenado no es un hash bcrypt válido");
    }
    refuse_nul(password);
    const std::string computed = bcrypt(password, stored.c_str());
    return computed.size() == stored.size() &&
           CRYPTO_memcmp(computed.data(), stored.data(), computed.size()) == 0;
}

} // namespace ostrevia::password_hash
