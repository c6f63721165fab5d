/*
 * Encrypts stored secrets as Fernet tokens under one installation key, and makes seals with a
 * second key derived from it. The Fernet class does the token work; crypto_utils finds or creates
 * the key, builds the cipher on first use and shares it across the process under a mutex. Reading
 * accepts values that are not tokens: decrypt_secret gives back what it cannot open, and
 * secret_readable tells whether such a value is a token that the present key fails to open.
 */
#include "core/crypto_utils.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>

#include "core/config.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace ostrevia {

namespace {

// Lets unique_ptr free the context on every return of aes128cbc, the early failures included.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Gives the 32 raw bytes of the digest, not hexadecimal text.
std::string hmac_sha256(const std::string &key, const std::string &data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char *>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char *>(out), len);
}

// Key and IV must be 16 bytes each: OpenSSL gets bare pointers and reads that much without knowing
// their length. Its default padding fills up to a whole block and adds a full one when the input
// already fits, so 5 bytes encrypt to 16 and 16 bytes to 32.
std::optional<std::string> aes128cbc(bool encrypt, const std::string &key, const std::string &iv,
                                     const std::string &in) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return std::nullopt;
    const auto *k = reinterpret_cast<const unsigned char *>(key.data());
    const auto *v = reinterpret_cast<const unsigned char *>(iv.data());
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1) {
        return std::nullopt;
    }
    // Padding adds at most one block of 16 bytes, so 32 extra are enough; the resize below cuts to
    // what was written.
    std::string out(in.size() + 32, '\0');
    int len1 = 0;
    int len2 = 0;
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    if (EVP_CipherUpdate(ctx.get(), o, &len1, reinterpret_cast<const unsigned char *>(in.data()),
                         static_cast<int>(in.size())) != 1) {
        return std::nullopt;
    }
    // Writes the last block after the first len1 bytes. When decrypting, this is also where wrong
    // padding shows up as a failure.
    if (EVP_CipherFinal_ex(ctx.get(), o + len1, &len2) != 1)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(len1 + len2));
    return out;
}

} // namespace

Fernet::Fernet(const std::string &key) {
    const auto raw = util::base64url_decode(key);
    if (!raw || raw->size() != 32) {
        throw std::invalid_argument(
            "La clave Fernet debe tener 32 bytes codificados en base64 URL-safe");
    }
    // The first half signs and the second encrypts, the order the Fernet format fixes; swapped,
    // existing tokens would no longer open.
    signing_key_ = raw->substr(0, 16);
    encryption_key_ = raw->substr(16, 16);
}

std::string Fernet::generate_key() {
    return util::base64url_encode(util::random_bytes(32));
}

// A fresh random IV each time makes two tokens of the same text differ, so tokens cannot be
// compared to find equal secrets.
std::string Fernet::encrypt(const std::string &data) const {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return encrypt_at(data, static_cast<std::uint64_t>(secs), util::random_bytes(16));
}

std::string Fernet::encrypt_at(const std::string &data, std::uint64_t timestamp,
                               const std::string &iv) const {
    if (iv.size() != 16)
        throw std::invalid_argument("IV de 16 bytes requerido");
    const auto ciphertext = aes128cbc(true, encryption_key_, iv, data);
    if (!ciphertext)
        throw std::runtime_error("Error de cifrado AES");
    std::string body;
    body.reserve(1 + 8 + 16 + ciphertext->size() + 32);
    body.push_back(static_cast<char>(0x80));
    // Writes the time as eight bytes, the highest first: 0x0102 becomes six zero bytes, then 01
    // and 02.
    for (int shift = 56; shift >= 0; shift -= 8) {
        body.push_back(static_cast<char>((timestamp >> shift) & 0xFF));
    }
    body += iv;
    body += *ciphertext;
    // Comes last because the signature covers all the bytes before it: version, time, IV and
    // ciphertext.
    body += hmac_sha256(signing_key_, body);
    return util::base64url_encode(body);
}

std::optional<std::string> Fernet::decrypt(const std::string &token) const {
    const auto raw = util::base64url_decode(token);
    // version (1) + time (8) + IV (16) + at least one block (16) + HMAC (32)
    if (!raw || raw->size() < 73 || static_cast<unsigned char>((*raw)[0]) != 0x80) {
        return std::nullopt;
    }
    // The smallest token, 73 bytes, leaves a body of 41; without the 25 of version, time and IV
    // that is one block of 16. A rest that is not whole blocks cannot be AES-CBC output.
    const std::size_t body_len = raw->size() - 32;
    if ((body_len - 25) % 16 != 0)
        return std::nullopt;
    const std::string body = raw->substr(0, body_len);
    const std::string mac = hmac_sha256(signing_key_, body);
    // The signature is checked before anything is decrypted, and in a time that does not depend on
    // where the bytes differ. The time stamp is signed but not examined, so tokens do not expire.
    if (CRYPTO_memcmp(mac.data(), raw->data() + body_len, 32) != 0)
        return std::nullopt;
    return aes128cbc(false, encryption_key_, body.substr(9, 16), body.substr(25));
}

namespace crypto_utils {

namespace {

std::mutex g_cipher_mutex;
std::shared_ptr<const Fernet> g_cipher;
std::string g_seal_key; // made with g_cipher, from the same key

// Reads or creates the installation key. Throws when .fernet_key exists but is unreadable.
std::string obtain_key() {
    // Needs an installed configuration, since current_config throws without one. The order is
    // FERNET_KEY, then the file, then a new key; a blank file counts as having none.
    const Config &cfg = current_config();
    const std::string from_env = trim(cfg.env.get("FERNET_KEY").value_or(""));
    if (!from_env.empty())
        return from_env;
    const std::string key_path = (std::filesystem::path(cfg.DATA_DIR) / ".fernet_key").string();
    std::error_code ec;
    if (std::filesystem::exists(key_path, ec)) {
        std::string content;
        if (!util::read_file(key_path, content)) {
            throw std::runtime_error("No se pudo leer la clave de cifrado " + key_path);
        }
        const std::string stored = trim(content);
        if (!stored.empty())
            return stored;
    }
    const std::string key = Fernet::generate_key();
    util::write_private_file(key_path, key);
    std::cout << "ADVERTENCIA: FERNET_KEY no configurada en .env. Se generó una clave nueva y se "
                 "guardó en "
              << key_path << ". Configurá FERNET_KEY explícitamente en el .env de producción."
              << std::endl;
    return key;
}

// The process-wide cipher, made once under the lock; throws when the key is invalid (and then
// keeps nothing, so the next call tries again).
std::shared_ptr<const Fernet> cipher() {
    // The lock is held while the key is obtained, so two threads arriving first cannot each create
    // one.
    std::lock_guard lock(g_cipher_mutex);
    if (!g_cipher) {
        const std::string key = obtain_key();
        g_cipher = std::make_shared<const Fernet>(key);
        // A key of its own for seals, so that no seal is ever a value the cipher computes.
        g_seal_key = hmac_sha256(key, "ostrevia: sello de archivos de la instalacion");
    }
    return g_cipher;
}

// cipher() is called for its effect of filling g_seal_key. It must finish before the lock here,
// because it takes the same mutex, which is not recursive.
std::string seal_key() {
    cipher();
    std::lock_guard lock(g_cipher_mutex);
    return g_seal_key;
}

} // namespace

// No value and an empty one both give nullopt, not a token of an empty text. An invalid key throws
// here, so a secret is not returned unencrypted.
std::optional<std::string> encrypt_secret(const std::optional<std::string> &value) {
    if (!value || value->empty())
        return std::nullopt;
    return cipher()->encrypt(*value);
}

// Only an invalid key is caught; a key file that cannot be read still throws out of here. A caller
// cannot tell from the result whether decryption took place.
std::optional<std::string> decrypt_secret(const std::optional<std::string> &value) {
    if (!value || value->empty())
        return std::nullopt;
    std::shared_ptr<const Fernet> f;
    try {
        f = cipher();
    } catch (const std::invalid_argument &) {
        return value; // unusable key: the stored value comes back as it is
    }
    const auto clear = f->decrypt(*value);
    // The value also comes back unchanged when the decrypted bytes are not UTF-8 text.
    if (!clear || !util::is_valid_utf8(*clear))
        return value;
    return clear;
}

// Applies the same first test as Fernet::decrypt. "abc" is too short to be a token and gives true;
// a token made under another key has the right form but fails its signature and gives false.
bool secret_readable(const std::string &stored) {
    const auto raw = util::base64url_decode(stored);
    if (!raw || raw->size() < 73 || static_cast<unsigned char>((*raw)[0]) != 0x80)
        return true; // not a token: a value stored in the clear before encryption existed
    std::shared_ptr<const Fernet> f;
    try {
        f = cipher();
    } catch (const std::invalid_argument &) {
        return false;
    }
    return f->decrypt(stored).has_value();
}

// The same text under the same installation key gives the same 64 hexadecimal digits; another key
// gives a different seal.
std::string sello_instalacion(const std::string &text) {
    return util::to_hex(hmac_sha256(seal_key(), text));
}

// Clears both together, so the next use obtains the key again and rebuilds the pair from it.
void reset_cipher_for_tests() {
    std::lock_guard lock(g_cipher_mutex);
    g_cipher.reset();
    g_seal_key.clear();
}

} // namespace crypto_utils

} // namespace ostrevia
