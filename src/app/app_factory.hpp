#pragma once
// Assembles the web application from the configuration: proxy headers, sign-in manager, rate
// limiter, display filters, the route groups auth, admin, turnero and medico in that order, and
// the template context.

#include <memory>
#include <string>

#include "core/config.hpp"
#include "web/app.hpp"

namespace ostrevia {

// Throws web::TemplateError when a template is broken (the start must stop).
std::unique_ptr<web::Application> create_app(const Config &config);

// Where the pages' templates and static files are: app/ in the configuration's resource folder.
std::string template_folder(const Config &config);
std::string static_folder(const Config &config);

} // namespace ostrevia
