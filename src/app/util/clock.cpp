/*
 * Formats the current local time through one helper, so the two public functions differ only in
 * their pattern.
 */
#include "app/util/clock.hpp"

#include <ctime>

namespace ostrevia::util {

namespace {

std::string format_now(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The longer pattern gives 19 characters plus the terminator; a new one must fit too.
    char buf[32];
    std::strftime(buf, sizeof buf, format, &local);
    return buf;
}

}  // namespace

std::string local_timestamp() { return format_now("%Y-%m-%d %H:%M:%S"); }
std::string local_date() { return format_now("%Y-%m-%d"); }

}  // namespace ostrevia::util
