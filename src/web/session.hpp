#pragma once
// The browser session: a JSON object kept in a cookie that is encrypted and authenticated
// (AES-256-GCM under a key derived from SECRET_KEY), with its write time inside. A cookie that
// was tampered with, cut short, made under another key or written longer ago than the lifetime
// is ignored: the visitor simply starts with an empty session.

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ostrevia::web {

class SessionCodec {
  public:
    SessionCodec(const std::string &secret_key, std::chrono::seconds lifetime);

    // Cookie value for `data`, stamped with `now`.
    std::string
    encode(const nlohmann::ordered_json &data,
           std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
    // The session object, or nothing when the cookie is not valid now.
    std::optional<nlohmann::ordered_json>
    decode(const std::string &cookie,
           std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

    // The same sealing for other small secrets that travel in cookies (the remember-me cookie).
    std::string seal(const std::string &purpose, const std::string &clear) const;
    std::optional<std::string> open(const std::string &purpose, const std::string &sealed) const;

    std::chrono::seconds lifetime() const { return lifetime_; }

  private:
    std::string key_;
    std::chrono::seconds lifetime_;
};

// The current request's session, with change tracking.
class Session {
  public:
    Session();
    explicit Session(nlohmann::ordered_json data);
    ~Session();
    Session(Session &&) noexcept;
    Session &operator=(Session &&) noexcept;

    bool contains(const std::string &key) const;
    // Text form of a value (numbers and booleans converted); nothing when missing or null.
    std::optional<std::string> get_text(const std::string &key) const;
    const nlohmann::ordered_json &data() const { return *data_; }
    void set(const std::string &key, const nlohmann::ordered_json &value);
    void remove(const std::string &key);
    void clear();
    bool modified() const { return modified_; }
    bool empty() const;

    // Flash messages, kept until shown: the latest ones, at most kMaxFlashes and about
    // kMaxFlashesBytes together, each cut to kMaxFlashBytes (the cookie must stay small).
    static constexpr std::size_t kMaxFlashes = 10;
    static constexpr std::size_t kMaxFlashBytes = 300;
    static constexpr std::size_t kMaxFlashesBytes = 1500;
    void flash(const std::string &message, const std::string &category);
    // Takes every queued message as (category, message) pairs.
    std::vector<std::pair<std::string, std::string>> pop_flashes();

  private:
    std::unique_ptr<nlohmann::ordered_json> data_;
    bool modified_ = false;
};

} // namespace ostrevia::web
