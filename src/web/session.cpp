/*
 * Packs a JSON session into an encrypted, authenticated cookie value and reads it back, and holds
 * the session while a request works on it. On the way out the data is wrapped with its write time,
 * sealed with AES-256-GCM and base64url-encoded; on the way in the same steps run in reverse, and
 * a failure at any of them yields nothing instead of an exception. A purpose string is
 * authenticated with each value, so one sealed for one use does not open for another. Changes to
 * the session raise a flag that tells the caller whether the cookie needs writing again.
 */
#include "web/session.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "util/base64.hpp"
#include "util/random.hpp"

namespace ostrevia::web {

using json = nlohmann::ordered_json;

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

// The SHA-256 digest is 32 bytes, exactly the key length AES-256 takes, whatever the length of the
// secret. Changing the prefix changes the key, so every cookie already issued would stop opening.
std::string derive_key(const std::string &secret) {
    const std::string input = "ostrevia-session-v1\n" + secret;
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(input.data()), input.size(), out);
    return std::string(reinterpret_cast<char *>(out), sizeof out);
}

// nonce | ciphertext | tag, with `aad` authenticated alongside.
std::string gcm_seal(const std::string &key, const std::string &aad, const std::string &clear) {
    // GCM must not see the same nonce twice under one key, so each call draws a new one and sends
    // it in front of the ciphertext. Twelve bytes is OpenSSL's default GCM nonce length, which is
    // why no call sets it.
    const std::string nonce = util::random_bytes(kNonce);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    std::string out(clear.size() + 16, '\0');
    int len = 0;
    int total = 0;
    const auto *k = reinterpret_cast<const unsigned char *>(key.data());
    const auto *n = reinterpret_cast<const unsigned char *>(nonce.data());
    // The update with a null output buffer feeds in the aad, which is authenticated but not stored
    // in the result; it has to come before the text itself.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, n) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char *>(aad.data()),
                          static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len,
                          reinterpret_cast<const unsigned char *>(clear.data()),
                          static_cast<int>(clear.size())) != 1) {
        throw std::runtime_error("no se pudo cifrar la sesión");
    }
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + total,
                            &len) != 1) {
        throw std::runtime_error("no se pudo cifrar la sesión");
    }
    total += len;
    out.resize(static_cast<std::size_t>(total));
    unsigned char tag[kTag];
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, tag);
    // GCM adds no padding, so 5 clear bytes give 12 + 5 + 16 = 33 bytes.
    return nonce + out + std::string(reinterpret_cast<char *>(tag), kTag);
}

std::optional<std::string> gcm_open(const std::string &key, const std::string &aad,
                                    const std::string &sealed) {
    // Keeps the subtractions below from wrapping around. Exactly 28 bytes is accepted: that is an
    // empty text with its nonce and tag.
    if (sealed.size() < kNonce + kTag)
        return std::nullopt;
    const std::string nonce = sealed.substr(0, kNonce);
    const std::string body = sealed.substr(kNonce, sealed.size() - kNonce - kTag);
    std::string tag = sealed.substr(sealed.size() - kTag);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    std::string out(body.size() + 16, '\0');
    int len = 0;
    const auto *k = reinterpret_cast<const unsigned char *>(key.data());
    const auto *n = reinterpret_cast<const unsigned char *>(nonce.data());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, n) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char *>(aad.data()),
                          static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len,
                          reinterpret_cast<const unsigned char *>(body.data()),
                          static_cast<int>(body.size())) != 1) {
        return std::nullopt;
    }
    int total = len;
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data());
    // The tag is compared here, over both ciphertext and aad. Until this succeeds the bytes in out
    // are unverified and must not leave the function.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + total,
                            &len) != 1) {
        return std::nullopt;
    }
    total += len;
    out.resize(static_cast<std::size_t>(total));
    return out;
}

long long epoch_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

} // namespace

SessionCodec::SessionCodec(const std::string &secret_key, std::chrono::seconds lifetime)
    : key_(derive_key(secret_key)), lifetime_(lifetime) {}

// The data sits under "d" beside the write time "t", so its own keys cannot collide with the stamp
// that decode checks.
std::string SessionCodec::encode(const json &data,
                                 std::chrono::system_clock::time_point now) const {
    json payload = json::object();
    payload["t"] = epoch_seconds(now);
    payload["d"] = data;
    return util::base64url_encode(gcm_seal(key_, "session", payload.dump()));
}

std::optional<json> SessionCodec::decode(const std::string &cookie,
                                         std::chrono::system_clock::time_point now) const {
    const auto raw = util::base64url_decode(cookie);
    if (!raw)
        return std::nullopt;
    // The purpose must equal the one encode uses; a value made by seal under another purpose fails
    // the tag check here.
    const auto clear = gcm_open(key_, "session", *raw);
    if (!clear)
        return std::nullopt;
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so is
    // refused below. The contains checks must precede each lookup, as reading a missing key of a
    // const object is undefined.
    const json payload = json::parse(*clear, nullptr, false);
    if (!payload.is_object() || !payload.contains("t") || !payload["t"].is_number_integer() ||
        !payload.contains("d") || !payload["d"].is_object()) {
        return std::nullopt;
    }
    const long long written = payload["t"].get<long long>();
    // With a write time of 1000, a clock at 900 gives -100 and passes, while one at 600 gives -400
    // and is refused. An age equal to the lifetime still passes.
    const long long age = epoch_seconds(now) - written;
    // A small allowance for clocks that step back; nothing written in the future beyond it.
    if (age > lifetime_.count() || age < -300)
        return std::nullopt;
    return payload["d"];
}

std::string SessionCodec::seal(const std::string &purpose, const std::string &clear) const {
    return util::base64url_encode(gcm_seal(key_, purpose, clear));
}

// Returns the clear text only for the purpose it was sealed with. Unlike decode it checks no age,
// so a caller that needs an expiry must put one inside the text.
std::optional<std::string> SessionCodec::open(const std::string &purpose,
                                              const std::string &sealed) const {
    const auto raw = util::base64url_decode(sealed);
    if (!raw)
        return std::nullopt;
    return gcm_open(key_, purpose, *raw);
}

Session::Session() : data_(std::make_unique<json>(json::object())) {}
// Anything but an object becomes an empty one, because the key lookups and erasures below rely on
// an object. The change flag stays false, so loading a cookie does not count as a change.
Session::Session(json data) : data_(std::make_unique<json>(std::move(data))) {
    if (!data_->is_object())
        *data_ = json::object();
}
// Defined here because the header only forward-declares the JSON type, and destroying the pointer
// needs the complete one.
Session::~Session() = default;
// A moved-from session holds a null pointer; assign a new one to it before calling anything that
// reads the data.
Session::Session(Session &&) noexcept = default;
Session &Session::operator=(Session &&) noexcept = default;

bool Session::contains(const std::string &key) const {
    return data_->contains(key);
}

std::optional<std::string> Session::get_text(const std::string &key) const {
    const auto it = data_->find(key);
    if (it == data_->end() || it->is_null())
        return std::nullopt;
    if (it->is_string())
        return it->get<std::string>();
    // Booleans come out capitalised, unlike JSON's own true and false; numbers, arrays and objects
    // use their JSON text, so 42 gives "42".
    if (it->is_boolean())
        return it->get<bool>() ? "True" : "False";
    return it->dump();
}

// Counts as a change even when the value is the same as before, whereas remove and clear raise the
// flag only if there was something to drop.
void Session::set(const std::string &key, const json &value) {
    (*data_)[key] = value;
    modified_ = true;
}

void Session::remove(const std::string &key) {
    if (data_->erase(key) > 0)
        modified_ = true;
}

void Session::clear() {
    if (!data_->empty())
        modified_ = true;
    *data_ = json::object();
}

bool Session::empty() const {
    return data_->empty();
}

void Session::flash(const std::string &message, const std::string &category) {
    json &list = (*data_)["_flashes"];
    if (!list.is_array())
        list = json::array();
    // The session travels in a cookie: a run of unread messages, or one that quotes a long
    // field, must never make it too large for the browser to send back.
    std::string text = message;
    if (text.size() > kMaxFlashBytes) {
        // Steps back over UTF-8 continuation bytes so that no character is split. If a two-byte
        // letter fills bytes 299 and 300, the cut moves from 300 to 299 and drops the whole
        // letter. The ellipsis is added on top of the limit.
        std::size_t cut = kMaxFlashBytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text = text.substr(0, cut) + "…";
    }
    list.push_back(json::array({category, text}));
    auto total = [&] {
        std::size_t bytes = 0;
        // Measures the JSON text, quotes and escapes included, since that is what the cookie
        // carries: category "info" with "Hola" counts as 15 bytes.
        for (const auto &item : list)
            bytes += item.dump().size();
        return bytes;
    };
    // Drops the oldest first and recounts after each removal. The newest message always stays,
    // even if it alone exceeds the total.
    while (list.size() > 1 && (list.size() > kMaxFlashes || total() > kMaxFlashesBytes))
        list.erase(list.begin());
    modified_ = true;
}

// Returns the messages oldest first and skips malformed entries. The key is erased even when its
// value is not a list, and the change flag makes sure the shown messages do not come back from the
// old cookie.
std::vector<std::pair<std::string, std::string>> Session::pop_flashes() {
    std::vector<std::pair<std::string, std::string>> out;
    const auto it = data_->find("_flashes");
    if (it == data_->end())
        return out;
    if (it->is_array()) {
        for (const auto &item : *it) {
            if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
                out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
            }
        }
    }
    data_->erase(it);
    modified_ = true;
    return out;
}

} // namespace ostrevia::web
