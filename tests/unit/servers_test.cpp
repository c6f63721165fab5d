// How a case says which servers it needs, and how a test program picks the cases of one kind.

#include "support/servers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrevia::testing {
namespace {

// This case is declared with plain TEST, so it has no servers. The second argument of unavailable
// says that the server is configured; passing true shows that the refusal comes from the missing
// declaration alone, and that it fails the case instead of skipping it.
TEST(Servers, AnUndeclaredCaseThatReachesForAServerFails) {
    EXPECT_EQ(current_servers(), Servers::none);
    for (const Servers wanted : {Servers::postgres, Servers::pgbouncer, Servers::ssh}) {
        const auto why = unavailable(wanted, true);
        ASSERT_TRUE(why) << servers_name(wanted);
        EXPECT_TRUE(why->fail) << servers_name(wanted);
        EXPECT_NE(why->message.find("sin declararlo"), std::string::npos) << why->message;
    }
}

// Declaring PostgreSQL through the macro is what makes current_servers() answer postgres here; a
// configured server then gives no reason to stop.
POSTGRES_TEST(Servers, ADeclaredCaseNeedsWhatItDeclared) {
    EXPECT_EQ(current_servers(), Servers::postgres);
    EXPECT_FALSE(unavailable(Servers::postgres, true));
    // Not configured: skipped, or failed with CI=true, never taken for undeclared.
    const auto why = unavailable(Servers::postgres, false);
    ASSERT_TRUE(why);
    // The same reason means a skip on a developer's machine and a failure under CI, so the
    // expected value follows the environment the test runs in.
    EXPECT_EQ(why->fail, running_under_ci());
    EXPECT_EQ(why->message.find("sin declararlo"), std::string::npos) << why->message;
    // PostgreSQL is not the SSH account.
    const auto ssh = unavailable(Servers::ssh, true);
    ASSERT_TRUE(ssh);
    EXPECT_TRUE(ssh->fail);
}

// Takes the servers from the test parameter instead of a macro.
class ServersOfBackend : public ::testing::TestWithParam<Backend> {};

TEST_P(ServersOfBackend, TheParameterNamesTheServers) {
    EXPECT_EQ(current_servers(), servers_of(GetParam()));
    // The pgbouncer backend must also be allowed to reach PostgreSQL directly, so only sqlite gets
    // a refusal.
    EXPECT_EQ(unavailable(Servers::postgres, true).has_value(), GetParam() == Backend::sqlite);
}

INSTANTIATE_TEST_SUITE_P(Backends, ServersOfBackend,
                         ::testing::Values(Backend::sqlite, Backend::postgres, Backend::pgbouncer),
                         backend_name);

// Names and kinds must convert both ways without loss. The lookup is case-sensitive, and an
// unknown or empty name gives no value.
TEST(Servers, NamesOfTheKinds) {
    for (const Servers s : {Servers::none, Servers::postgres, Servers::pgbouncer, Servers::ssh}) {
        EXPECT_EQ(servers_from_name(servers_name(s)), s);
    }
    EXPECT_FALSE(servers_from_name("Postgres"));
    EXPECT_FALSE(servers_from_name(""));
}

TEST(Servers, TheFilterGivenOnTheCommandLineNarrowsTheSelection) {
    struct Case {
        std::string filter;
        std::string name;
        bool through;
    };
    const std::vector<Case> cases = {
        {"*", "A.b", true},
        {"", "A.b", true},
        {"A.*", "A.b", true},
        {"A.*", "AB.b", false},
        {"A.*-A.b", "A.b", false},
        {"A.*-A.b", "A.c", true},
        {"-*Postgres*", "Backends/X.y/Postgres", false},
        {"-*Postgres*", "Backends/X.y/Sqlite", true},
        {"A.?", "A.b", true},
        {"A.?", "A.bc", false},
        {"X.*:A.b", "A.b", true},
        {"X.*:A.c", "A.b", false},
        {"*/Sqlite-Backends/Turnos.*", "Backends/Turnos.z/Sqlite", false},
        {"*/Sqlite-Backends/Turnos.*", "Backends/Pacientes.z/Sqlite", true},
        {"-*", "A.b", false},
        {"A.**b", "A.b", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(filter_lets_through(c.filter, c.name), c.through) << c.filter << " " << c.name;
}

} // namespace
} // namespace ostrevia::testing
