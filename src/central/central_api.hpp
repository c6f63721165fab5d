#pragma once
// The HTTP side of the central account server: the API routes over a CentralService, a JSON
// answer (`success` false and a Spanish `message`) for every refusal and error status, the body
// limit of the backup upload, and HTTPS when the configuration names a certificate and key.

#include <memory>

#include "web/app.hpp"

namespace ostrevia::central {

class CentralService;

// The service must outlive the application.
std::unique_ptr<web::Application> create_central_app(CentralService &service);

} // namespace ostrevia::central
