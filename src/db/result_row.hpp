#pragma once
// One result row: values by column name (in result order) and by position.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/value.hpp"

namespace ostrevia::db_backend {

class ResultRow {
  public:
    using Names = std::shared_ptr<const std::vector<std::string>>;

    ResultRow(Names names, std::vector<Value> values);

    std::size_t size() const { return values_.size(); }
    const std::vector<std::string> &keys() const { return *names_; }
    const std::vector<Value> &values() const { return values_; }

    // Throws std::out_of_range for a position or name the row lacks.
    const Value &operator[](std::size_t index) const;
    const Value &operator[](std::string_view name) const;
    // Nothing when the row has no such column.
    const Value *find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }

    // The plain mapping column name -> value that callers of the stores receive.
    nlohmann::ordered_json to_json() const;

  private:
    Names names_;
    std::vector<Value> values_;
};

nlohmann::ordered_json to_json(const Value &v);
nlohmann::ordered_json to_json(const std::vector<ResultRow> &rows);

} // namespace ostrevia::db_backend
