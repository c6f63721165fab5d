// Error answers: the standard error status pages (or the service's own form of them), and what
// an error that escaped a step of the request becomes.

#include <iostream>

#include "util/text.hpp"
#include "web/app.hpp"

namespace ostrevia::web {

Response Application::error_response(int status) const {
    return error_responder_ ? error_responder_(status) : Response::error(status);
}

Response Application::default_exception_response(const Request &req,
                                                 std::exception_ptr error) const {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        std::cerr << util::escape_control("Error interno en " + req.method + " " + req.path + ": " +
                                          e.what())
                  << std::endl;
    } catch (...) {
        std::cerr << util::escape_control("Error interno en " + req.method + " " + req.path)
                  << std::endl;
    }
    return error_response(500);
}

Response Application::failure_response(const Request &req, std::exception_ptr error) const {
    try {
        std::rethrow_exception(error);
    } catch (const HttpError &e) {
        return error_response(e.status());
    } catch (...) {
        return exception_handler_ ? exception_handler_(req, std::current_exception())
                                  : default_exception_response(req, std::current_exception());
    }
}

} // namespace ostrevia::web
