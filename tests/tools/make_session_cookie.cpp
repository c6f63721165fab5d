// Test aid for the browser tests: prints a session cookie value, in the application's real
// format, for a signed-in user. Usage: make_session_cookie USERNAME ROLE [CLINICA_ID], with the
// server's SECRET_KEY in the environment. Never installed; the application itself has no way to
// make a session without signing in.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "support/http_support.hpp"
#include "web/session.hpp"

int main(int argc, char** argv) {
    const char* key = std::getenv("SECRET_KEY");
    if (argc < 3 || key == nullptr || *key == '\0') {
        std::cerr << "uso: SECRET_KEY=... make_session_cookie USUARIO ROL [CLINICA_ID]\n";
        return 2;
    }
    const ostrevia::web::SessionCodec codec(key, std::chrono::hours(8));
    const auto session =
        ostrevia::testing::signed_in_session(argv[1], argv[2], argc > 3 ? argv[3] : "default");
    std::cout << codec.encode(session) << "\n";
    return 0;
}
