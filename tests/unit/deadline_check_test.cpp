// The start-up check of the request read deadlines. This test program defines the same `accept`
// as the three programs (it links the same web layer), so the check passes here; with accepted
// sockets no longer noted, as when the HTTP library accepts through a call of its own, it refuses.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "web/deadline_check.hpp"
#include "web/request_deadline.hpp"

namespace ostrevia::web {
namespace {

TEST(DeadlineCheck, PassesWhereTheDeadlinesSeeEachConnection) {
    EXPECT_NO_THROW(check_request_deadlines());
}

TEST(DeadlineCheck, RefusesWhenTheDeadlinesDoNotSeeTheConnection) {
    struct NoteAgain {
        ~NoteAgain() { RequestDeadlines::note_accepted_sockets(true); }
    } note_again;
    RequestDeadlines::note_accepted_sockets(false);
    try {
        check_request_deadlines();
        ADD_FAILURE() << "la comprobación pasó sin que los plazos vieran la conexión";
    } catch (const std::runtime_error &e) {
        // The refusal names the cause, not a failure to make the check.
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("el plazo de lectura de las solicitudes no se aplicaría: ", 0), 0u)
            << message;
        EXPECT_NE(message.find("accept"), std::string::npos) << message;
    }
    RequestDeadlines::note_accepted_sockets(true);
    EXPECT_NO_THROW(check_request_deadlines());
}

} // namespace
} // namespace ostrevia::web
