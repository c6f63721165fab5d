#pragma once
// The start-up check that the request read deadlines (web/request_deadline) apply in this
// program. They learn each connection's socket from the program's own `accept`, which must
// replace the C library's for the HTTP library; a static link or a library that accepts through
// another call would switch them off without a sign. The check serves one request on a throw-away
// server of the web layer on 127.0.0.1 (a free port) and looks whether the deadlines watched that
// very connection.

namespace ostrevia::web {

// Returns when the deadlines saw the connection; throws std::runtime_error with a Spanish
// message for the operator when they did not, or when the check could not be made. Call it
// before serving, with no other server of this process being started at the same time.
void check_request_deadlines();

} // namespace ostrevia::web
