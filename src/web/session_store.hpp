#pragma once
// The server side of the sign-in sessions: each sign-in gets a random id that is kept here until
// sign-out, so that a copy of the cookie taken before sign-out opens nothing afterwards. The
// application supplies the store; calls may come from any request thread at once.

#include <string>

namespace ostrevia::web {

class SessionStore {
  public:
    virtual ~SessionStore() = default;
    // Records a session signed in at `signed_in` (seconds since the epoch).
    virtual void add(const std::string &id, long long signed_in) = 0;
    // Whether the session is still open.
    virtual bool contains(const std::string &id) const = 0;
    virtual void remove(const std::string &id) = 0;
    // Forgets the sessions signed in before `oldest`.
    virtual void purge(long long oldest) = 0;
};

} // namespace ostrevia::web
