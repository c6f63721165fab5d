#pragma once
// The local clock in the text forms the records and documents use.

#include <string>

namespace ostrevia::util {

// Now on the computer's local clock, in a strftime format.
std::string local_time(const char *format);
// Now on the computer's local clock: "YYYY-MM-DD HH:MM:SS".
std::string local_timestamp();
// The local date `days_from_today` days away (calendar days, whatever daylight saving does):
// "YYYY-MM-DD".
std::string local_date(int days_from_today = 0);

} // namespace ostrevia::util
