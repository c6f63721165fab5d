#pragma once
// Small text helpers.

#include <string>

namespace ostrevia::util {

std::string rtrim(std::string s);

}  // namespace ostrevia::util
