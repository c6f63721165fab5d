#pragma once
// What the stores may know about the request being served on the current thread: the session's
// values and the clinic of the signed-in user. Outside a request (start-up, the backup thread)
// there is none.

#include <map>
#include <optional>
#include <string>

namespace ostrevia::request_scope {

class State {
  public:
    virtual ~State() = default;
    // A session value as text; nothing when the session lacks it.
    virtual std::optional<std::string> session_value(const std::string &key) const = 0;
    // The signed-in user's clinic id; nothing for an anonymous request.
    virtual std::optional<std::string> clinic_id() const = 0;
};

// The state of the request served on this thread, or nullptr.
const State *current();

// Makes `state` the current thread's request state for the life of this object.
class Bind {
  public:
    explicit Bind(const State &state);
    ~Bind();
    Bind(const Bind &) = delete;
    Bind &operator=(const Bind &) = delete;

  private:
    const State *previous_;
};

// A plain state for tests and for code that runs work on behalf of a request.
class FixedState final : public State {
  public:
    FixedState() = default;
    FixedState(std::optional<std::string> clinic_id, std::optional<std::string> db_url)
        : clinic_id_(std::move(clinic_id)) {
        if (db_url)
            session_["db_url"] = *db_url;
    }
    FixedState(std::optional<std::string> clinic_id, std::map<std::string, std::string> session)
        : clinic_id_(std::move(clinic_id)), session_(std::move(session)) {}
    std::optional<std::string> session_value(const std::string &key) const override {
        const auto it = session_.find(key);
        if (it == session_.end())
            return std::nullopt;
        return it->second;
    }
    std::optional<std::string> clinic_id() const override { return clinic_id_; }

  private:
    std::optional<std::string> clinic_id_;
    std::map<std::string, std::string> session_;
};

} // namespace ostrevia::request_scope
