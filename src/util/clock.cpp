/*
 * Formats the computer's local time as text, for now or for a date some days away. The public
 * functions read the clock on each call and share no state.
 */
#include "util/clock.hpp"

#include <ctime>

namespace ostrevia::util {

namespace {

std::string format(const std::tm &tm, const char *fmt) {
    char buf[64];
    // The formatted text must fit in 63 characters and its terminator.
    std::strftime(buf, sizeof buf, fmt, &tm);
    return buf;
}

std::tm local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The reentrant form fills our own `tm`, so threads share no buffer.
    localtime_r(&now, &tm);
    return tm;
}

} // namespace

std::string local_time(const char *fmt) {
    return format(local_now(), fmt);
}

std::string local_timestamp() {
    return local_time("%Y-%m-%d %H:%M:%S");
}

std::string local_date(int days_from_today) {
    std::tm tm = local_now();
    if (days_from_today != 0) {
        // Calendar arithmetic (not seconds), so that a daylight-saving change cannot skip a day.
        tm.tm_mday += days_from_today;
        tm.tm_hour = 12;
        tm.tm_isdst = -1;
        // Brings the day back into range: 33 January becomes 2 February.
        std::mktime(&tm);
    }
    return format(tm, "%Y-%m-%d");
}

} // namespace ostrevia::util
