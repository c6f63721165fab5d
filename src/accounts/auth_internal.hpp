#pragma once
// Shared steps of the account store's source files (not for use outside them): how an error
// becomes a result or a printed line, and how rows become records.

#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/auth.hpp"
#include "db/db_backend.hpp"
#include "util/text.hpp"

namespace ostrevia::auth_internal {

using db_backend::CompatConnection;
using db_backend::Params;
using db_backend::ResultRow;
using Record = AuthService::Record;
using Text = AuthService::Text;

// The text of the error being handled (call only inside a catch block).
inline std::string current_error_text() {
    try {
        throw;
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "error desconocido";
    }
}

// The one line a reader prints on failure; the error text may carry names from outside.
inline void print_line(std::string_view prefix, const std::string &error) {
    std::cout << prefix << util::escape_control(error) << std::endl;
}

// Runs a writer; an error becomes (false, prefix + error).
template <typename F> Result<void> op_or_failure(std::string_view prefix, F &&op) {
    try {
        return op();
    } catch (...) {
        return Result<void>::failure(std::string(prefix) + current_error_text());
    }
}

// Runs an operation; an error prints prefix + error and gives `fallback`.
template <typename R, typename F> R or_print(std::string_view prefix, R fallback, F &&op) {
    try {
        return op();
    } catch (...) {
        print_line(prefix, current_error_text());
        return fallback;
    }
}

inline std::vector<Record> to_records(const std::vector<ResultRow> &rows) {
    std::vector<Record> out;
    out.reserve(rows.size());
    for (const auto &r : rows)
        out.push_back(r.to_json());
    return out;
}

inline std::optional<Record> to_record(const std::optional<ResultRow> &row) {
    if (!row)
        return std::nullopt;
    return row->to_json();
}

using util::text_or_none;

} // namespace ostrevia::auth_internal
