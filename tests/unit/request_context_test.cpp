// The clinic context a signed-in request gets: where its records live, decided from the session
// and the configuration by the accounts layer alone.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "accounts/request_context.hpp"
#include "accounts/user.hpp"
#include "web/http.hpp"

namespace ostrevia {
namespace {

using json = nlohmann::ordered_json;

// Both the user and the session take the clinic from the same JSON, so the two cannot disagree. A
// session without active_clinica_id, such as the empty object at the end of the test below, gives
// the user the clinic "default".
web::Request request_of(const json &session) {
    web::Request req;
    req.user = std::make_shared<const User>("ana@x.test", "admin", true, std::nullopt, "",
                                            session.value("active_clinica_id", "default"));
    req.session = web::Session(session);
    return req;
}

// Each case pairs a configuration with a session and names the one place the records must come
// from: a file, a database URL, or neither.
TEST(RequestContext, TheSessionsRecordsAndNothingElse) {
    const request_context::Lugares sqlite{"/datos", ""};
    const request_context::Lugares postgres{"/datos", "postgresql://cuentas@h/instalacion"};
    // The expected path comes from the same folder that both configurations carry, so the case
    // checks which clinic is chosen and not how the path is spelled.
    const std::string clinica_b = Database::clinic_file("/datos", "b");
    struct Case {
        const char *what;
        request_context::Lugares lugares;
        json session;
        Registros expected;
    };
    // Expected values read as file, URL and a flag that is false only when no place could be
    // decided. With requiere_servidor set and no db_url, the configured PostgreSQL must not be
    // used as a fallback: the answer is two empty strings and false, although the same
    // configuration without that flag gives its own URL.
    const std::vector<Case> cases = {
        {"clinic file", sqlite, {{"active_clinica_id", "b"}}, {clinica_b, "", true}},
        {"the clinic's credentials win",
         postgres,
         {{"active_clinica_id", "b"}, {"db_url", "postgresql://b@h/b"}},
         {"", "postgresql://b@h/b", true}},
        {"configured PostgreSQL",
         postgres,
         {{"active_clinica_id", "b"}},
         {"", "postgresql://cuentas@h/instalacion", true}},
        {"no credentials for a clinic on PostgreSQL",
         postgres,
         {{"active_clinica_id", "b"}, {"requiere_servidor", true}},
         {"", "", false}},
        {"credentials and the flag",
         sqlite,
         {{"active_clinica_id", "b"},
          {"requiere_servidor", true},
          {"db_url", "postgresql://b@h/b"}},
         {"", "postgresql://b@h/b", true}},
    };
    for (const auto &c : cases) {
        // The case is const, so the keys common to all cases go into a copy.
        json session = c.session;
        session["active_clinica_nombre"] = "Clínica B";
        session["license_token"] = "tok";
        const web::Request req = request_of(session);
        const ClinicContext ctx = request_context::from_session(c.lugares, req);
        EXPECT_EQ(ctx.registros, c.expected) << c.what;
        EXPECT_EQ(ctx.usuario, "ana@x.test") << c.what;
        EXPECT_EQ(ctx.clinica_id, "b") << c.what;
        EXPECT_EQ(ctx.clinica_nombre, "Clínica B") << c.what;
        EXPECT_EQ(ctx.central_token, "tok") << c.what;
    }
    // A request that no guard admitted has no context.
    EXPECT_THROW(request_context::of(request_of(json::object())), std::logic_error);
}

} // namespace
} // namespace ostrevia
