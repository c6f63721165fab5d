#pragma once
// Results of the services that report a failure instead of throwing it: a flag, a Spanish
// message for the user, and for the data-carrying form the value itself when there is one.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace ostrevia {

// Thrown by long work (copies, encryption) that stopped because it was asked to; whatever it
// had written is already removed.
struct Cancelado : std::runtime_error {
    Cancelado() : std::runtime_error("cancelado") {}
};

// (ok, value, message): `value` is present on success and, where an operation says so, also
// on a failure.
template <typename T> struct Result {
    bool ok = false;
    std::optional<T> value;
    std::string message;

    static Result success(T value, std::string message = {}) {
        return {true, std::move(value), std::move(message)};
    }
    static Result failure(std::string message) { return {false, std::nullopt, std::move(message)}; }
};

// (ok, message): an operation that gives nothing but its outcome.
template <> struct Result<void> {
    bool ok = false;
    std::string message;

    static Result success(std::string message) { return {true, std::move(message)}; }
    static Result failure(std::string message) { return {false, std::move(message)}; }
};

} // namespace ostrevia
