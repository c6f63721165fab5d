/*
 * Converts stored database values to plain C++ types and to JSON, and looks up a row's columns by
 * position or name. The scalar conversions are lenient: null and unparsable text become an empty
 * or zero result instead of an error, while a missing column throws. A row pairs a shared list of
 * names with its own values by index, and the two lengths may differ.
 */
#include "db/result_row.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "util/base64.hpp"

namespace ostrevia::db_backend {

std::string Value::as_text() const {
    struct Visitor {
        std::string operator()(std::monostate) const { return ""; }
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const {
            char buf[64];
            // Without a precision, to_chars writes the shortest text that reads back as the same
            // double, so 0.1 gives "0.1"; it adds no terminator, hence the explicit end pointer.
            const auto res = std::to_chars(buf, buf + sizeof buf, v);
            return std::string(buf, res.ptr);
        }
        std::string operator()(bool v) const { return v ? "1" : "0"; }
        std::string operator()(const std::string &v) const { return v; }
        std::string operator()(const Blob &v) const { return v.bytes; }
    };
    return std::visit(Visitor{}, v_);
}

std::int64_t Value::as_int() const {
    if (const auto *i = std::get_if<std::int64_t>(&v_))
        return *i;
    if (const auto *b = std::get_if<bool>(&v_))
        return *b ? 1 : 0;
    if (const auto *d = std::get_if<double>(&v_))
        return static_cast<std::int64_t>(*d);
    if (const auto *s = std::get_if<std::string>(&v_)) {
        std::int64_t out = 0;
        const auto *first = s->data();
        const auto *last = s->data() + s->size();
        while (first < last && *first == ' ')
            ++first;
        // Parsing stops at the first non-digit, so " 12.7" gives 12; with no leading number or on
        // overflow, `out` stays 0.
        std::from_chars(first, last, out);
        return out;
    }
    return 0;
}

double Value::as_double() const {
    if (const auto *d = std::get_if<double>(&v_))
        return *d;
    if (const auto *s = std::get_if<std::string>(&v_)) {
        try {
            return std::stod(*s);
        } catch (const std::exception &) {
            return 0.0;
        }
    }
    return static_cast<double>(as_int());
}

bool Value::as_bool() const {
    if (const auto *b = std::get_if<bool>(&v_))
        return *b;
    if (const auto *s = std::get_if<std::string>(&v_)) {
        return !s->empty() && *s != "0" && *s != "false" && *s != "f";
    }
    // Tested before as_int(), which would truncate 0.5 to 0 and turn it into false.
    if (const auto *d = std::get_if<double>(&v_))
        return *d != 0.0;
    return as_int() != 0;
}

std::optional<std::string> Value::as_optional_text() const {
    if (is_null())
        return std::nullopt;
    return as_text();
}

ResultRow::ResultRow(Names names, std::vector<Value> values)
    : names_(std::move(names)), values_(std::move(values)) {
    // The other methods dereference names_ unchecked, so it must never be null.
    if (!names_)
        names_ = std::make_shared<const std::vector<std::string>>();
}

const Value &ResultRow::operator[](std::size_t index) const {
    if (index >= values_.size())
        throw std::out_of_range("columna fuera de rango");
    return values_[index];
}

const Value *ResultRow::find(std::string_view name) const {
    const auto &n = *names_;
    // Stops at the shorter list; with duplicate names the first column wins. The pointer refers
    // into this row and must not outlive it.
    for (std::size_t i = 0; i < n.size() && i < values_.size(); ++i) {
        if (n[i] == name)
            return &values_[i];
    }
    return nullptr;
}

const Value &ResultRow::operator[](std::string_view name) const {
    const Value *v = find(name);
    if (!v)
        throw std::out_of_range("columna inexistente: " + std::string(name));
    return *v;
}

nlohmann::ordered_json to_json(const Value &v) {
    using json = nlohmann::ordered_json;
    struct Visitor {
        json operator()(std::monostate) const { return nullptr; }
        json operator()(std::int64_t x) const { return x; }
        // JSON has no NaN or infinity, so these become null.
        json operator()(double x) const { return std::isfinite(x) ? json(x) : json(nullptr); }
        json operator()(bool x) const { return x; }
        json operator()(const std::string &x) const { return x; }
        json operator()(const Blob &x) const { return util::base64_encode(x.bytes); }
    };
    return std::visit(Visitor{}, v.storage());
}

nlohmann::ordered_json ResultRow::to_json() const {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    const auto &n = *names_;
    for (std::size_t i = 0; i < values_.size(); ++i) {
        // A value without a name is keyed by its position: names {"id"} with values 7 and 8 give
        // {"id":7,"1":8}.
        const std::string key = i < n.size() ? n[i] : std::to_string(i);
        // Keeps the first of duplicate names, in agreement with find().
        if (!obj.contains(key))
            obj[key] = db_backend::to_json(values_[i]);
    }
    return obj;
}

nlohmann::ordered_json to_json(const std::vector<ResultRow> &rows) {
    // Starting from an explicit array makes an empty result [] rather than null.
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto &r : rows)
        arr.push_back(r.to_json());
    return arr;
}

} // namespace ostrevia::db_backend
