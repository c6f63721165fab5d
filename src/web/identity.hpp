#pragma once
// The signed-in person as the web layer holds it: opaque. The application's user loader makes
// one from the session; the web layer only tells whether a request has one.

namespace ostrevia::web {

class Identity {
  public:
    virtual ~Identity() = default;
};

} // namespace ostrevia::web
