#pragma once
// The account store's tests run twice, on a SQLite users database and on a schema of the
// PostgreSQL test server, as their Backend parameter says (OSTREVIA_AUTH_BACKENDS; the PostgreSQL
// cases run only in the pg entry, which has a server).

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "accounts/auth.hpp"
#include "core/crypto_utils.hpp"
#include "db/db_backend.hpp"
#include "support/test_env.hpp"

namespace ostrevia::testing {

// bcrypt of "secreto" at cost 4, made by another implementation (Python's bcrypt package): cheap
// to check, so tests can store users directly without paying cost 12 for each.
inline constexpr const char *kHashSecreto =
    "$2b$04$UN5J3tkU3kts5UVaX7EigO35cm.y2jFLzEqqS9Im2LSY3frh4acKK";

class AuthStoreTest : public ::testing::TestWithParam<Backend> {
  public:
    void SetUp() override {
        std::map<std::string, std::string> env = {{"SECRET_KEY", "k"},
                                                  {"FERNET_KEY", Fernet::generate_key()}};
        if (postgres()) {
            OSTREVIA_REQUIRE_POSTGRES();
            schema_ = std::make_unique<PgSchema>();
            env["DATABASE_BACKEND"] = "postgresql";
            env["POSTGRES_DSN"] = schema_->dsn();
        }
        config_ = install_test_config(dir_.path(), env);
        crypto_utils::reset_cipher_for_tests();
    }

    void TearDown() override { crypto_utils::reset_cipher_for_tests(); }

    bool postgres() const { return GetParam() != Backend::sqlite; }

    // A new service on the test's database, as start-up makes it but hashing at `bcrypt_cost`
    // (the least bcrypt accepts unless a test asks for more); `printed` receives what the
    // construction printed.
    std::unique_ptr<AuthService> start(std::string *printed = nullptr,
                                       int bcrypt_cost = password_hash::kMinimumCost) {
        ::testing::internal::CaptureStdout();
        auto service = std::make_unique<AuthService>(config_->USERS_DATABASE_PATH,
                                                     postgres() ? schema_->dsn() : "", bcrypt_cost);
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (printed)
            *printed = out;
        return service;
    }

    AuthService &auth() {
        if (!service_)
            service_ = start();
        return *service_;
    }

    // Runs statements on the users database directly, as the service would reach it.
    template <typename F> auto sql(F &&work) {
        return db_backend::with_connection(config_->USERS_DATABASE_PATH,
                                           postgres() ? std::optional<std::string>(schema_->dsn())
                                                      : std::nullopt,
                                           std::forward<F>(work));
    }

    std::vector<db_backend::ResultRow> rows(const std::string &query,
                                            const db_backend::Params &params = {}) {
        return sql(
            [&](db_backend::CompatConnection &c) { return c.execute(query, params).fetchall(); });
    }

    long long count(const std::string &table) {
        return rows("SELECT COUNT(*) FROM " + table).at(0)[0].as_int();
    }

    // A user stored directly, with the password "secreto".
    void insert_user(const std::string &username, const db_backend::Value &role, int es_admin = 0,
                     const db_backend::Value &activo = 1, const db_backend::Value &notas = nullptr,
                     const db_backend::Value &clinica_id = "default",
                     const db_backend::Value &medico_asignado = nullptr,
                     const db_backend::Value &consultorio = nullptr) {
        sql([&](db_backend::CompatConnection &c) {
            c.execute("INSERT INTO usuarios (username, password_hash, es_admin, role, activo, "
                      "fecha_registro, notas, clinica_id, medico_asignado, consultorio) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      {username, kHashSecreto, es_admin, role, activo, "2024-01-02 03:04:05", notas,
                       clinica_id, medico_asignado, consultorio});
        });
    }

    TempDir dir_;
    std::unique_ptr<PgSchema> schema_;
    std::shared_ptr<const Config> config_;
    std::unique_ptr<AuthService> service_;
};

// A username that would break any statement built by pasting text.
inline const std::string kHostileName = "o'brien\"; DROP TABLE usuarios; -- ?";

} // namespace ostrevia::testing

#define OSTREVIA_AUTH_BACKENDS(Suite)                                                              \
    INSTANTIATE_TEST_SUITE_P(Backends, Suite,                                                      \
                             ::testing::Values(::ostrevia::testing::Backend::sqlite,               \
                                               ::ostrevia::testing::Backend::postgres),            \
                             ::ostrevia::testing::backend_name)
