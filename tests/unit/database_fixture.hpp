#pragma once
// The clinical store on a fresh SQLite data directory, or on a private schema of the PostgreSQL
// test server configured as the backend (directly, or through PgBouncer), for the same tests on
// each: the case's Backend parameter chooses, and says which CTest entry runs it.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "clinical/database.hpp"
#include "support/test_env.hpp"

namespace ostrevia::testing {

using Json = nlohmann::ordered_json;

class StoreTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        std::map<std::string, std::string> env{{"SECRET_KEY", "k"}};
        if (postgres()) {
            OSTREVIA_REQUIRE_POSTGRES();
            schema_ = std::make_unique<PgSchema>();
            env["DATABASE_BACKEND"] = "postgresql";
            env["POSTGRES_DSN"] = schema_->dsn();
        }
        config_ = install_test_config(dir_.path(), env);
        db_ = std::make_unique<Database>(*config_);
    }

    bool postgres() const { return GetParam() != Backend::sqlite; }

    // Runs one statement on the store's database, for arranging and inspecting rows.
    std::vector<db_backend::ResultRow> sql(const std::string &statement,
                                           const db_backend::Params &params = {}) {
        return db_->get_connection(
            [&](Database::Connection &c) { return c.execute(statement, params).fetchall(); });
    }
    long long count(const std::string &table) {
        return sql("SELECT COUNT(*) FROM " + table)[0][0].as_int();
    }

    TempDir dir_;
    std::unique_ptr<PgSchema> schema_;
    std::shared_ptr<const Config> config_;
    std::unique_ptr<Database> db_;
};

} // namespace ostrevia::testing

// The clinical store's cases on SQLite, on PostgreSQL, and on PostgreSQL through PgBouncer.
#define OSTREVIA_STORE_BACKENDS(Suite)                                                             \
    INSTANTIATE_TEST_SUITE_P(Backends, Suite,                                                      \
                             ::testing::Values(::ostrevia::testing::Backend::sqlite,               \
                                               ::ostrevia::testing::Backend::postgres,             \
                                               ::ostrevia::testing::Backend::pgbouncer),           \
                             ::ostrevia::testing::backend_name)
