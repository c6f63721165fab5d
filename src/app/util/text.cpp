/*
 * Trims blanks and line ends from its own copy; an all-blank string becomes empty.
 */
#include "app/util/text.hpp"

namespace ostrevia::util {

std::string rtrim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) {
        s.pop_back();
    }
    return s;
}

}  // namespace ostrevia::util
