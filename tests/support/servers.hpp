#pragma once
// The servers a test case needs besides the code under test, declared in code beside the case.
// Each CTest entry runs one kind of case (`--servers=KIND`, read by the test programs' main), so
// where a case runs follows from what it declares, never from its name:
//   - a case parameterised by `Backend` needs what its parameter names;
//   - any other case that needs a server says so with POSTGRES_TEST, POSTGRES_TEST_F or
//     SSH_TEST_F in place of TEST / TEST_F;
//   - every other case needs none.
// A case that reaches for a server it did not declare fails (OSTREVIA_REQUIRE_POSTGRES,
// OSTREVIA_REQUIRE_SSH, PgSchema), so it cannot end up in another entry unnoticed.
// (No gtest header here: the benchmarks and the test tool include test_env.hpp too; the macros
// expand in test files.)

#include <iosfwd>
#include <optional>
#include <string>

namespace ostrevia::testing {

enum class Servers {
    none,      // nothing but the code under test and temporary folders
    postgres,  // the PostgreSQL test server (OSTREVIA_TEST_PG_DSN)
    pgbouncer, // the same server through PgBouncer in transaction pooling mode
               // (OSTREVIA_TEST_PGBOUNCER_DSN)
    ssh,       // the throw-away SSH account (OSTREVIA_TEST_SSH_USER / _PASSWORD, as root)
};

// The names used by `--servers=`: none, postgres, pgbouncer, ssh.
const char *servers_name(Servers servers);
std::optional<Servers> servers_from_name(const std::string &name);

// Where a store test keeps its data: a SQLite file in its temporary data folder, a private schema
// on the PostgreSQL test server, or such a schema reached through PgBouncer.
enum class Backend { sqlite, postgres, pgbouncer };
Servers servers_of(Backend backend);
// gtest prints a case's parameter through this, and the selection reads the backend back from
// that text (TestInfo::value_param).
void PrintTo(Backend backend, std::ostream *os);
// The case name suffix of each backend: "Sqlite", "Postgres", "PgBouncer"; `backend_name` is
// the name generator for INSTANTIATE_TEST_SUITE_P.
std::string backend_case_name(Backend backend);
struct BackendName {
    template <typename ParamInfo> std::string operator()(const ParamInfo &info) const {
        return backend_case_name(info.param);
    }
};
inline constexpr BackendName backend_name{};

// Records that the case `suite`.`test` needs `servers`; used by the macros below.
bool declare_servers(const char *suite, const char *test, Servers servers);

// What the running case needs (none outside a case).
Servers current_servers();

// Narrows the gtest filter to the cases that need exactly `servers` (and that the filter already
// let through). Called by main before the cases run.
void select_cases(Servers servers);
// Whether gtest's filter (POSITIVE[-NEGATIVE], ':'-separated patterns with * and ?) lets the case
// `full_name` (Suite.Test) through.
bool filter_lets_through(const std::string &filter, const std::string &full_name);

bool running_under_ci();

// Why the running case cannot use `wanted` now: it did not declare it (`fail`), or it is not
// configured (skipped; a failure as well with CI=true). Nothing when it can.
struct Unavailable {
    bool fail = false;
    std::string message;
};
std::optional<Unavailable> unavailable(Servers wanted, bool configured);

} // namespace ostrevia::testing

#define OSTREVIA_TEST_WITH_SERVERS_(servers, test_macro, Suite, Name)                              \
    [[maybe_unused]] static const bool ostrevia_servers_##Suite##_##Name##_ =                      \
        ::ostrevia::testing::declare_servers(#Suite, #Name,                                        \
                                             ::ostrevia::testing::Servers::servers);               \
    test_macro(Suite, Name)

// TEST and TEST_F for cases that need the PostgreSQL test server, or the SSH account.
#define POSTGRES_TEST(Suite, Name) OSTREVIA_TEST_WITH_SERVERS_(postgres, TEST, Suite, Name)
#define POSTGRES_TEST_F(Fixture, Name) OSTREVIA_TEST_WITH_SERVERS_(postgres, TEST_F, Fixture, Name)
#define SSH_TEST_F(Fixture, Name) OSTREVIA_TEST_WITH_SERVERS_(ssh, TEST_F, Fixture, Name)

#define OSTREVIA_REQUIRE_SERVERS_(wanted, configured)                                              \
    do {                                                                                           \
        if (const auto ostrevia_unavailable_ = ::ostrevia::testing::unavailable(                   \
                ::ostrevia::testing::Servers::wanted, (configured))) {                             \
            if (ostrevia_unavailable_->fail)                                                       \
                FAIL() << ostrevia_unavailable_->message;                                          \
            GTEST_SKIP() << ostrevia_unavailable_->message;                                        \
        }                                                                                          \
    } while (0)
