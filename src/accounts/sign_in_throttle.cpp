/*
 * Puts util::LoginThrottle around a sign-in: begin reserves an attempt or gives the refusal text,
 * and count later settles that attempt from the central server's reply.
 */
#include "accounts/sign_in_throttle.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace ostrevia::sign_in_throttle {

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::variant<util::LoginThrottle::Attempt, std::string>
begin(util::LoginThrottle &throttle, const std::string &email, const std::string &address) {
    // Trimmed and lowercased, " ANA " and "ana" share one count.
    auto attempt = throttle.begin(util::to_lower(util::trim(email)), address, now());
    if (attempt.wait() > 0) {
        return "Demasiados intentos fallidos. Espere " + std::to_string(attempt.wait()) +
               " segundos antes de volver a intentar.";
    }
    if (!attempt.reserved()) {
        return std::string("Hay otro intento de inicio de sesión en curso para esta cuenta. "
                           "Espere unos segundos y vuelva a intentar.");
    }
    return attempt;
}

void count(util::LoginThrottle::Attempt &attempt, int status, const nlohmann::ordered_json &reply,
           bool code_step) {
    const auto flag = [&](const char *name) {
        return reply.is_object() && reply.contains(name) && reply[name] == true;
    };
    // With code_step false, a 401 asking for the code leaves the attempt uncounted, and a 401
    // without that flag is a failure; with code_step true it is the reverse. A status of 200
    // without success counts nothing.
    if (status == 200 && flag("success")) {
        attempt.succeeded(now());
    } else if (status == 401 && flag("requiere_codigo") == code_step) {
        // The password step asks for the code only after a right password; the code step's
        // refusal of a code says so.
        attempt.failed(now());
    }
}

} // namespace ostrevia::sign_in_throttle
