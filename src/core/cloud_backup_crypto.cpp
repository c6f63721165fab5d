/*
 * Derives a Fernet key from a password and salt, and encrypts a file into a Fernet token block by
 * block. cifrar_archivo picks the time, IV and output name, cifrar_archivo_en looks after the
 * temporary file and the rename, and write_token does the cryptography. There each block read goes
 * through AES-128-CBC, then as raw ciphertext into the HMAC and into TokenWriter, which encodes,
 * writes and hashes the text. The header has to go first and the tag last, because the tag covers
 * everything before it.
 */
#include "core/cloud_backup_crypto.hpp"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "core/crypto_utils.hpp"
#include "util/base64.hpp"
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
    // Refused text stops here, since PBKDF2 would take any other bytes as a salt and return a
    // well-formed but different key.
    if (!salt)
        throw std::invalid_argument("La sal no es base64 URL-safe válido");
    std::string key(kKeyBytes, '\0');
    // The 32 bytes asked for are exactly one SHA-256 output. Another iteration count gives another
    // key for the same password and salt, so files encrypted under the old one would no longer
    // open with it.
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char *>(salt->data()),
                          static_cast<int>(salt->size()), PBKDF2_ITERATIONS, EVP_sha256(),
                          static_cast<int>(key.size()),
                          reinterpret_cast<unsigned char *>(key.data())) != 1) {
        throw std::runtime_error("Error en la derivación PBKDF2");
    }
    return util::base64url_encode(key);
}

namespace {

constexpr std::size_t kBlock = 1 << 20; // multiple of 3 and of 16

// unique_ptr calls these deleters only for a non-null handle, so every early throw in write_token
// releases just what was opened. The result of this fclose is dropped, which is why write_token
// closes a finished output itself.
struct FileClose {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;
struct CipherFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacFree {
    void operator()(EVP_MAC *m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX *c) const { EVP_MAC_CTX_free(c); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

const unsigned char *bytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// The token's text goes out a block at a time: bytes are base64-encoded in groups of three (the
// rest waits for the next block, so the text is that of the whole token), written to the file
// and counted into the SHA-256 of the file.
class TokenWriter {
  public:
    TokenWriter(std::FILE *out, const std::string &path) : out_(out), path_(path) {
        digest_.reset(EVP_MD_CTX_new());
        if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("Error iniciando SHA-256");
    }
    // Base64 of a multiple of three bytes carries no "=", so the pieces join into one text. The
    // 25-byte header, for example, sends 24 bytes out as 32 characters and leaves one byte in
    // pending_ for the next call.
    void add(const std::string &raw) {
        pending_ += raw;
        const std::size_t whole = pending_.size() / 3 * 3;
        if (whole == 0)
            return;
        emit(util::base64url_encode(pending_.substr(0, whole)));
        pending_.erase(0, whole);
    }
    // Call once, after the last add: this is where "=" signs may appear, and the digest takes no
    // more data once finalized. An empty input file makes 73 raw bytes, so one is left over here
    // and the text ends at 100 characters with "==".
    std::string finish() {
        if (!pending_.empty())
            emit(util::base64url_encode(pending_));
        pending_.clear();
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(digest_.get(), md, &len) != 1)
            throw std::runtime_error("Error calculando SHA-256");
        static const char *const hex = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < len; ++i) {
            out += hex[md[i] >> 4];
            out += hex[md[i] & 0x0F];
        }
        return out;
    }

  private:
    void emit(const std::string &text) {
        if (std::fwrite(text.data(), 1, text.size(), out_) != text.size())
            throw std::runtime_error("No se pudo escribir " + path_ + ": " + std::strerror(errno));
        EVP_DigestUpdate(digest_.get(), text.data(), text.size());
    }

    std::FILE *out_;
    std::string path_;
    std::string pending_;
    std::unique_ptr<EVP_MD_CTX, DigestFree> digest_;
};

// Staying in the output's own folder keeps the later rename within one file system. For "/b/a.enc"
// and process 42 this gives "/b/.a.enc.42.part".
std::string temp_beside(const std::string &path_out) {
    const std::filesystem::path p(path_out);
    return (p.parent_path() /
            ("." + p.filename().string() + "." + std::to_string(::getpid()) + ".part"))
        .string();
}

// Writes the token to `temp`; gives the SHA-256 of its text.
std::string write_token(const std::string &path_in, const std::string &temp,
                        const std::string &clave_b64, std::uint64_t timestamp,
                        const std::string &iv, const Avance &avance) {
    const auto key = util::base64url_decode(clave_b64);
    if (!key || key->size() != 32) {
        throw std::invalid_argument(
            "La clave Fernet debe tener 32 bytes codificados en base64 URL-safe");
    }
    if (iv.size() != 16)
        throw std::invalid_argument("IV de 16 bytes requerido");
    // Fernet fixes this split: the first half signs and the second encrypts. Swapped halves would
    // make tokens that other Fernet implementations reject.
    const std::string signing_key = key->substr(0, 16);
    const std::string encryption_key = key->substr(16, 16);

    File in(std::fopen(path_in.c_str(), "rb"));
    if (!in)
        throw std::runtime_error("No se pudo leer el archivo " + path_in);
    struct stat st {};
    // The size is only for the progress callback, which is told -1 when it cannot be found; the
    // loop itself reads to the end of the file.
    const long long total = ::fstat(::fileno(in.get()), &st) == 0 ? st.st_size : -1;
    File out(std::fopen(temp.c_str(), "wb"));
    if (!out)
        throw std::runtime_error("No se pudo escribir " + temp + ": " + std::strerror(errno));

    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher(EVP_CIPHER_CTX_new());
    if (!cipher || EVP_EncryptInit_ex(cipher.get(), EVP_aes_128_cbc(), nullptr,
                                      bytes(encryption_key), bytes(iv)) != 1) {
        throw std::runtime_error("Error de cifrado AES");
    }
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> hmac(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end()};
    if (!hmac || EVP_MAC_init(hmac.get(), bytes(signing_key), signing_key.size(), params) != 1)
        throw std::runtime_error("Error iniciando HMAC");

    TokenWriter writer(out.get(), temp);
    const auto signed_part = [&](const std::string &raw) {
        EVP_MAC_update(hmac.get(), bytes(raw), raw.size());
        writer.add(raw);
    };
    // Version byte 0x80, then the time as eight bytes, highest first, then the IV. A timestamp of
    // 258 becomes six zero bytes, 0x01 and 0x02.
    std::string head(1, static_cast<char>(0x80));
    for (int shift = 56; shift >= 0; shift -= 8)
        head.push_back(static_cast<char>((timestamp >> shift) & 0xFF));
    head += iv;
    signed_part(head);

    std::string plain(kBlock, '\0');
    std::string encrypted(kBlock + 16, '\0');
    long long done = 0;
    while (true) {
        const std::size_t n = std::fread(plain.data(), 1, plain.size(), in.get());
        if (n == 0 && std::ferror(in.get()))
            throw std::runtime_error("No se pudo leer el archivo " + path_in);
        int len = 0;
        auto *o = reinterpret_cast<unsigned char *>(encrypted.data());
        if (n > 0) {
            if (EVP_EncryptUpdate(cipher.get(), o, &len, bytes(plain), static_cast<int>(n)) != 1)
                throw std::runtime_error("Error de cifrado AES");
            // Only len bytes are valid, and len can differ from n: the cipher holds back an
            // incomplete 16-byte block. From a 20-byte file, 16 bytes come out here and 4 wait for
            // EVP_EncryptFinal_ex.
            signed_part(encrypted.substr(0, static_cast<std::size_t>(len)));
            done += static_cast<long long>(n);
            if (avance && !avance(done, total))
                throw Cancelado();
        }
        // A short read means end of file or an error, and only ferror tells them apart; without
        // the check, a failed read would yield a valid token of a truncated file. A file of
        // exactly kBlock bytes takes a second read that returns 0.
        if (n < plain.size()) {
            if (std::ferror(in.get()))
                throw std::runtime_error("No se pudo leer el archivo " + path_in);
            break;
        }
    }
    int len = 0;
    auto *o = reinterpret_cast<unsigned char *>(encrypted.data());
    // Adds the padding, from 1 to 16 bytes, so even an input that is a multiple of 16 gains a
    // whole block: 32 bytes become 48.
    if (EVP_EncryptFinal_ex(cipher.get(), o, &len) != 1)
        throw std::runtime_error("Error de cifrado AES");
    signed_part(encrypted.substr(0, static_cast<std::size_t>(len)));
    std::string tag(EVP_MAX_MD_SIZE, '\0');
    std::size_t tag_len = 0;
    if (EVP_MAC_final(hmac.get(), reinterpret_cast<unsigned char *>(tag.data()), &tag_len,
                      tag.size()) != 1) {
        throw std::runtime_error("Error calculando HMAC");
    }
    tag.resize(tag_len);
    // Goes straight to the writer, not through signed_part, as the HMAC is already final and does
    // not cover itself.
    writer.add(tag);
    const std::string sha256 = writer.finish();
    // fflush hands the stdio buffer to the system and fsync then pushes it to disk, so the data is
    // stored before the caller renames the file into place.
    if (std::fflush(out.get()) != 0 || ::fsync(::fileno(out.get())) != 0)
        throw std::runtime_error("No se pudo escribir " + temp + ": " + std::strerror(errno));
    // release() gives up ownership first, so the deleter cannot close the same stream again if
    // fclose reports an error.
    if (std::fclose(out.release()) != 0)
        throw std::runtime_error("No se pudo escribir " + temp + ": " + std::strerror(errno));
    return sha256;
}

} // namespace

std::string cifrar_archivo_en(const std::string &path_in, const std::string &path_out,
                              const std::string &clave_b64, std::uint64_t timestamp,
                              const std::string &iv, const Avance &avance) {
    // Written beside the output under a temporary name and renamed over any older file, so a
    // failed or stopped write never leaves a partial ".enc" behind.
    const std::string temp = temp_beside(path_out);
    try {
        const std::string sha256 = write_token(path_in, temp, clave_b64, timestamp, iv, avance);
        if (std::rename(temp.c_str(), path_out.c_str()) != 0) {
            throw std::runtime_error("No se pudo escribir " + path_out + ": " +
                                     std::strerror(errno));
        }
        return sha256;
    } catch (...) {
        // Reached for a stop asked by avance as well as for errors; the exception then goes on
        // unchanged.
        std::remove(temp.c_str());
        throw;
    }
}

std::pair<std::string, std::string>
cifrar_archivo(const std::string &path_in, const std::string &clave_b64, const Avance &avance) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    const std::string path_out = path_in + ".enc";
    // Every call draws a fresh IV, so encrypting the same file twice under one key gives different
    // tokens.
    const std::string sha256 =
        cifrar_archivo_en(path_in, path_out, clave_b64, static_cast<std::uint64_t>(secs),
                          util::random_bytes(16), avance);
    return {path_out, sha256};
}

} // namespace ostrevia::cloud_backup_crypto
