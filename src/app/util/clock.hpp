#pragma once
// The local clock in the text forms the records use.

#include <string>

namespace ostrevia::util {

// Now on the computer's local clock: "YYYY-MM-DD HH:MM:SS".
std::string local_timestamp();
// Today on the computer's local clock: "YYYY-MM-DD".
std::string local_date();

}  // namespace ostrevia::util
