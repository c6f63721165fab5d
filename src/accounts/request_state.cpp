#include "accounts/request_state.hpp"

#include "accounts/user.hpp"
#include "db/request_scope.hpp"

namespace ostrevia {

namespace {

// Reads the request as it is when asked: sign-in may change the user while it is being served.
class RequestState final : public request_scope::State {
  public:
    explicit RequestState(const web::Request &req) : req_(req) {}
    std::optional<std::string> session_value(const std::string &key) const override {
        return req_.session.get_text(key);
    }
    std::optional<std::string> clinic_id() const override {
        const User *user = user_of(req_);
        if (!user)
            return std::nullopt;
        return user->clinica_id();
    }

  private:
    const web::Request &req_;
};

struct BoundState {
    explicit BoundState(const web::Request &req) : state(req), bind(state) {}
    RequestState state;
    request_scope::Bind bind;
};

} // namespace

std::shared_ptr<void> bind_request_scope(const web::Request &req) {
    return std::make_shared<BoundState>(req);
}

} // namespace ostrevia
