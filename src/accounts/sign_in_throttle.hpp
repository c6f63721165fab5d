#pragma once
// This server's own slowing of failed sign-ins, before any reaches the central server: per
// client address (the one the web layer determined) and per account, with the owner's address
// that signed in lately exempt from the account-wide wait (util::LoginThrottle). A refused
// attempt is answered at once with a Spanish reason.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <variant>

#include "util/login_throttle.hpp"

namespace ostrevia::sign_in_throttle {

// Seconds since the epoch, the throttle's time.
std::int64_t now();

// The reserved attempt of `email` (as typed; compared without case) from `address`, or the
// message that refuses it now.
std::variant<util::LoginThrottle::Attempt, std::string>
begin(util::LoginThrottle &throttle, const std::string &email, const std::string &address);

// Counts the central server's answer to the attempt: a sign-in is a success; a refused password
// (or, in the code step, a refused code) a failure; anything else counts nothing (the password
// was right and the code is asked for, or the refusal was for another reason).
void count(util::LoginThrottle::Attempt &attempt, int status, const nlohmann::ordered_json &reply,
           bool code_step);

} // namespace ostrevia::sign_in_throttle
