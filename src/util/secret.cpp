#include "util/secret.hpp"

#include <openssl/crypto.h>

namespace ostrevia::util {

void wipe(std::string &text) {
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// Every way in copies into a buffer of this holder's own and wipes the source: moving the
// string itself would leave a short text's bytes in the source's inline buffer.
Secret::Secret(std::string &&text) : value_(text) {
    util::wipe(text);
}

Secret::Secret(std::string_view text) : value_(text) {}

Secret::~Secret() {
    wipe();
}

Secret::Secret(Secret &&other) : value_(other.value_) {
    other.wipe();
}

Secret &Secret::operator=(Secret &&other) {
    if (this != &other) {
        wipe();
        value_ = other.value_;
        other.wipe();
    }
    return *this;
}

Secret Secret::copy() const {
    return Secret(std::string_view(value_));
}

void Secret::wipe() {
    util::wipe(value_);
}

} // namespace ostrevia::util
