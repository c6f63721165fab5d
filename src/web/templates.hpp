#pragma once
// The page templates: every *.html of the template folder is parsed once at start, and each is
// rendered once then with an empty context, so that a broken template stops the start instead
// of failing a page later. Templates whose names start with "_" are partials ({{> _header}}),
// included into the others when they are loaded. Each thread renders from its own parsed copy,
// so concurrent renders share nothing mutable.

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace ostrevia::web {

class TemplateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Templates {
  public:
    using Filter = std::function<std::string(const std::string &)>;

    Templates();
    ~Templates();

    // Loads and checks every template of `folder`; throws TemplateError naming the bad one.
    void load(const std::string &folder);
    // A section filter: {{#name}}...{{/name}} renders its content, then applies `filter`.
    // Register filters before load(): the common form {{#name}}{{variable}}{{/name}} is then
    // computed with the data instead of parsed at every use.
    void add_filter(const std::string &name, Filter filter);
    // A section filter that also receives the url_root of the page being rendered (the proxy's
    // prefix), for addresses: {{#name}}...{{/name}} renders its content, then applies `filter`.
    using AddressFilter =
        std::function<std::string(const std::string &rendered, const std::string &url_root)>;
    void add_address_filter(const std::string &name, AddressFilter filter);
    bool has(const std::string &name) const;
    // Throws TemplateError when the template is unknown or fails to render.
    std::string render(const std::string &name, const nlohmann::ordered_json &context) const;

  private:
    std::string precompute_filters(const std::string &text);
    std::unordered_set<std::string> collect_names(const std::string &text) const;
    static std::string include_partials(const std::string &text,
                                        const std::map<std::string, std::string> &raw, int depth);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ostrevia::web
