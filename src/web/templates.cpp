#include "web/templates.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>
#include <regex>
#include <unordered_set>
#include <vector>

#include "util/files.hpp"

namespace ostrevia::web {

namespace mstch = kainjow::mustache;
using json = nlohmann::ordered_json;

// A filter applied to one plain variable, `{{#f}}{{v}}{{/f}}`, is rewritten at load time into
// `{{{v__f}}}`, and every object that holds `v` gets `v__f` = f(escaped v) when rendered. The
// output is the same; the gain is that the engine would otherwise parse the section's text again
// at every call, which dominates long lists.
struct Precomputed {
    std::string var;
    std::string filter;
    std::string key; // var__filter
};

struct Templates::Impl {
    std::map<std::string, std::string> sources;
    std::map<std::string, mstch::mustache> parsed;
    std::map<std::string, Filter> filters;
    std::map<std::string, AddressFilter> address_filters;
    std::vector<Precomputed> precomputed;
    // Every name each template can look up. A key no template names can never show in a page, so
    // converting it for the engine would only cost time (records carry many more columns than
    // a list shows).
    std::map<std::string, std::unordered_set<std::string>> used_names; // by template
    // Names this set of parsed templates for the per-thread copies; a new one at every load.
    std::uint64_t id = next_id();

    static std::uint64_t next_id() {
        static std::atomic<std::uint64_t> counter{0};
        return ++counter;
    }
};

namespace {

std::string plain_text(const json &v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
}

struct Conversion {
    const std::map<std::string, Templates::Filter> &filters;
    const std::vector<Precomputed> &precomputed;
    const std::unordered_set<std::string> &used_names;
};

mstch::data to_data(const json &value, const Conversion &conv) {
    const auto &filters = conv.filters;
    const auto &precomputed = conv.precomputed;
    switch (value.type()) {
    case json::value_t::object: {
        mstch::data obj{mstch::data::type::object};
        for (const auto &[k, v] : value.items()) {
            if (conv.used_names.count(k) != 0)
                obj.set(k, to_data(v, conv));
        }
        for (const auto &p : precomputed) {
            const auto it = value.find(p.var);
            if (it == value.end())
                continue;
            // Anything but text and numbers renders as nothing, as the variable itself would.
            const std::string shown =
                it->is_string() || it->is_number() ? mstch::html_escape(plain_text(*it)) : "";
            obj.set(p.key, mstch::data(filters.at(p.filter)(shown)));
        }
        return obj;
    }
    case json::value_t::array: {
        mstch::data list{mstch::data::type::list};
        for (const auto &v : value)
            list.push_back(to_data(v, conv));
        return list;
    }
    case json::value_t::string:
        return mstch::data(value.get<std::string>());
    case json::value_t::boolean:
        return value.get<bool>() ? mstch::data(mstch::data::type::bool_true)
                                 : mstch::data(mstch::data::type::bool_false);
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
        return mstch::data(value.dump());
    default:
        // null: renders as nothing and counts as false in sections
        return mstch::data(mstch::data::type::bool_false);
    }
}

} // namespace

Templates::Templates() : impl_(std::make_unique<Impl>()) {}
Templates::~Templates() = default;

void Templates::load(const std::string &folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        throw TemplateError("No se encontró la carpeta de plantillas " + folder);
    }
    std::map<std::string, std::string> raw;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".html")
            continue;
        const std::string name = fs::relative(entry.path(), folder).generic_string();
        std::string text;
        if (!util::read_file(entry.path().string(), text)) {
            throw TemplateError("No se pudo leer la plantilla " + name);
        }
        raw[name] = std::move(text);
    }
    for (const auto &[name, source] : raw) {
        std::string text = precompute_filters(include_partials(source, raw, 0));
        impl_->used_names[name] = collect_names(text);
        mstch::mustache tmpl{text};
        if (!tmpl.is_valid()) {
            throw TemplateError("Plantilla inválida " + name + ": " + tmpl.error_message());
        }
        impl_->sources[name] = text;
        impl_->parsed.emplace(name, std::move(tmpl));
    }
    impl_->id = Impl::next_id();
    for (const auto &[name, _] : impl_->parsed)
        render(name, json::object());
}

std::string Templates::include_partials(const std::string &text,
                                        const std::map<std::string, std::string> &raw, int depth) {
    // {{> _name}} is replaced by the partial's text before parsing: the engine would otherwise
    // parse the partial again at every render. The result is the same, as partials are rendered
    // with the context of the place that includes them.
    static const std::regex partial(R"(\{\{>\s*([A-Za-z0-9_/.-]+)\s*\}\})");
    if (depth > 8)
        throw TemplateError("Parciales anidados demasiado profundos");
    std::string out;
    std::size_t last = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), partial);
         it != std::sregex_iterator(); ++it) {
        const auto found = raw.find(std::string((*it)[1]) + ".html");
        if (found == raw.end())
            throw TemplateError("Parcial inexistente: " + std::string((*it)[1]));
        out.append(text, last, static_cast<std::size_t>(it->position()) - last);
        out += include_partials(found->second, raw, depth + 1);
        last = static_cast<std::size_t>(it->position() + it->length());
    }
    out.append(text, last, std::string::npos);
    return out;
}

void Templates::add_filter(const std::string &name, Filter filter) {
    impl_->filters[name] = std::move(filter);
}

void Templates::add_address_filter(const std::string &name, AddressFilter filter) {
    impl_->address_filters[name] = std::move(filter);
}

std::unordered_set<std::string> Templates::collect_names(const std::string &text) const {
    std::unordered_set<std::string> names;
    static const std::regex tag(R"(\{\{\{?\s*[#^/&]?\s*([^}\s!>=][^}]*?)\s*\}?\}\})");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), tag);
         it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        std::size_t start = 0;
        while (start <= name.size()) {
            const auto dot = name.find('.', start);
            names.insert(
                name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
            if (dot == std::string::npos)
                break;
            start = dot + 1;
        }
    }
    for (const auto &p : impl_->precomputed)
        names.insert(p.key);
    return names;
}

std::string Templates::precompute_filters(const std::string &text) {
    static const std::regex simple(
        R"(\{\{#([A-Za-z_][A-Za-z0-9_]*)\}\}\{\{([A-Za-z_][A-Za-z0-9_]*)\}\}\{\{/\1\}\})");
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), simple);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const std::string filter = (*it)[1];
        const std::string var = (*it)[2];
        const auto f = impl_->filters.find(filter);
        // Only filters that keep empty text empty: a missing variable must still render nothing.
        if (f == impl_->filters.end() || !f->second("").empty())
            continue;
        const std::string key = var + "__" + filter;
        bool known = false;
        for (const auto &p : impl_->precomputed)
            known = known || p.key == key;
        if (!known)
            impl_->precomputed.push_back({var, filter, key});
        out.append(text, last, static_cast<std::size_t>(it->position()) - last);
        out += "{{{" + key + "}}}";
        last = static_cast<std::size_t>(it->position() + it->length());
    }
    out.append(text, last, std::string::npos);
    return out;
}

bool Templates::has(const std::string &name) const {
    return impl_->parsed.count(name) > 0;
}

std::string Templates::render(const std::string &name, const json &context) const {
    const auto it = impl_->parsed.find(name);
    if (it == impl_->parsed.end())
        throw TemplateError("Plantilla inexistente: " + name);
    const Conversion conv{impl_->filters, impl_->precomputed, impl_->used_names.at(name)};
    mstch::data data = to_data(context.is_object() ? context : json::object(), conv);
    for (const auto &[fname, filter] : impl_->filters) {
        const Filter f = filter;
        data.set(fname, mstch::lambda2{[f](const std::string &text, const mstch::renderer &render) {
                     return f(render(text));
                 }});
    }
    const auto root = context.is_object() ? context.find("url_root") : context.end();
    const std::string url_root =
        root != context.end() && root->is_string() ? root->get<std::string>() : "";
    for (const auto &[fname, filter] : impl_->address_filters) {
        const AddressFilter f = filter;
        data.set(fname, mstch::lambda2{
                            [f, url_root](const std::string &text, const mstch::renderer &render) {
                                return f(render(text), url_root);
                            }});
    }
    // Rendering changes the engine's template object, so each thread renders from its own
    // parsed copy (made once per thread and template set); one that failed is thrown away.
    thread_local std::map<std::pair<std::uint64_t, std::string>, std::unique_ptr<mstch::mustache>>
        own;
    auto &mine = own[{impl_->id, name}];
    if (!mine)
        mine = std::make_unique<mstch::mustache>(it->second);
    std::string out;
    try {
        out = mine->render(data);
    } catch (const std::exception &e) {
        // A filter that threw (an address naming an unknown endpoint) leaves the copy unusable.
        mine.reset();
        throw TemplateError("Error al mostrar la plantilla " + name + ": " + e.what());
    }
    if (!mine->is_valid()) {
        const std::string error = mine->error_message();
        mine.reset();
        throw TemplateError("Error al mostrar la plantilla " + name + ": " + error);
    }
    return out;
}

} // namespace ostrevia::web
