#pragma once
// One SQL value as it travels to and from both drivers.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ostrevia::db_backend {

struct Blob {
    std::string bytes;
    bool operator==(const Blob &) const = default;
};

// GCC 12 reports a false "may be used uninitialized" inside std::variant's move constructor
// wherever a Value is moved into a vector and inlined; the variant is always initialised. The
// pragma covers the class, whose implicit move constructor is where the inlined code comes from.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
class Value {
  public:
    using Storage = std::variant<std::monostate, std::int64_t, double, bool, std::string, Blob>;

    Value() = default;
    Value(std::nullptr_t) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) Value(T v) : v_(static_cast<std::int64_t>(v)) {}
    Value(double v) : v_(v) {}
    Value(bool v) : v_(v) {}
    Value(const char *v) : v_(std::string(v)) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(std::string_view v) : v_(std::string(v)) {}
    Value(Blob v) : v_(std::move(v)) {}
    template <typename T> Value(const std::optional<T> &v) {
        if (v)
            *this = Value(*v);
    }

    bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_double() const { return std::holds_alternative<double>(v_); }
    bool is_bool() const { return std::holds_alternative<bool>(v_); }
    bool is_text() const { return std::holds_alternative<std::string>(v_); }
    bool is_blob() const { return std::holds_alternative<Blob>(v_); }

    // Text form of any value: numbers in decimal, booleans as 1/0, null as empty text.
    std::string as_text() const;
    // Whole number from integers, booleans, decimals (truncated) or numeric text; 0 otherwise.
    std::int64_t as_int() const;
    double as_double() const;
    // Truth as a stored flag: non-zero numbers, true, or text other than "", "0", "false".
    bool as_bool() const;
    // Nothing for null, else the text form.
    std::optional<std::string> as_optional_text() const;

    const Storage &storage() const { return v_; }
    bool operator==(const Value &) const = default;

  private:
    Storage v_;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace ostrevia::db_backend
