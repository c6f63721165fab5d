#pragma once
// A secret text (a password, a sign-in challenge) that wipes its bytes when it goes. It is
// move-only, so that no holder keeps a copy that outlives its use unwiped: a copy is made only on
// purpose (copy()) and is a Secret too, and the bytes a move leaves behind are wiped at once.

#include <string>
#include <string_view>

namespace ostrevia::util {

class Secret {
  public:
    Secret() = default;
    // Takes the text: the argument is wiped and left empty.
    explicit Secret(std::string &&text);
    // Copies the text; the caller wipes its own bytes.
    explicit Secret(std::string_view text);
    ~Secret();
    Secret(Secret &&other);
    Secret &operator=(Secret &&other);
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;

    // Another holder of the same text, wiped when it goes as this one is.
    Secret copy() const;
    // The text, for the call that needs it; valid while this holder lives and is not moved from.
    const std::string &str() const { return value_; }
    bool empty() const { return value_.empty(); }

  private:
    void wipe();
    std::string value_;
};

// Overwrites the string's bytes with zeros (in a way the compiler keeps) and empties it.
void wipe(std::string &text);

} // namespace ostrevia::util
