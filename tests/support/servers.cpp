/*
 * Works out which servers a test case needs and uses that to choose the cases of a run and to
 * explain a missing server. The need comes from the case's Backend parameter if it has one,
 * otherwise from a declaration kept in one shared list, otherwise it is none. select_cases() turns
 * the answer into a gtest filter before the run, and unavailable() asks again while a case is
 * running. Declarations therefore have to be made before select_cases() is called.
 */
#include "support/servers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <vector>

namespace ostrevia::testing {

namespace {

struct Declaration {
    std::string suite;
    std::string test;
    Servers servers;
};

// The list is built on first use, so a declaration made during static initialisation finds it
// ready, whatever order the source files are initialised in.
std::vector<Declaration> &declarations() {
    static std::vector<Declaration> all;
    return all;
}

// Indexed by the value of Backend, so the order must follow the enum. PrintTo writes these texts
// and backend_from_printed reads them back.
constexpr const char *kBackendPrinted[] = {"Backend::sqlite", "Backend::postgres",
                                           "Backend::pgbouncer"};

std::optional<Backend> backend_from_printed(const std::string &printed) {
    for (const Backend b : {Backend::sqlite, Backend::postgres, Backend::pgbouncer}) {
        if (printed == kBackendPrinted[static_cast<int>(b)])
            return b;
    }
    return std::nullopt;
}

// gtest's wildcards: '*' any run of characters, '?' one character.
bool glob_match(const char *pattern, const char *text) {
    // `star` is the last '*' met and `resume` the place in the text where its run ends. On a
    // mismatch the run grows by one character and matching starts again after the star: "*ab" on
    // "aab" fails at the second 'a', then matches from there. Earlier stars need no second try.
    const char *star = nullptr;
    const char *resume = nullptr;
    while (*text) {
        if (*pattern == '?' || (*pattern && *pattern != '*' && *pattern == *text)) {
            ++pattern;
            ++text;
        } else if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (star) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    // The text is used up, so what is left of the pattern must be stars, which match nothing.
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

// Tries the patterns between colons one by one, and one match is enough. An empty piece matches
// just an empty name.
bool any_match(const std::string &patterns, const std::string &name) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = patterns.find(':', start);
        const std::string one =
            patterns.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (glob_match(one.c_str(), name.c_str()))
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

} // namespace

// An empty positive part lets everything through, as in gtest.
bool filter_lets_through(const std::string &filter, const std::string &full_name) {
    // The first '-' divides the filter: "A.*-A.Slow:B.*" lets through the names matching "A.*"
    // except those matching "A.Slow" or "B.*". The negative part wins when both match.
    const std::size_t dash = filter.find('-');
    const std::string positive = filter.substr(0, dash);
    const std::string negative = dash == std::string::npos ? "" : filter.substr(dash + 1);
    if (!positive.empty() && !any_match(positive, full_name))
        return false;
    return negative.empty() || !any_match(negative, full_name);
}

const char *servers_name(Servers servers) {
    switch (servers) {
    case Servers::none:
        return "none";
    case Servers::postgres:
        return "postgres";
    case Servers::pgbouncer:
        return "pgbouncer";
    case Servers::ssh:
        return "ssh";
    }
    return "?";
}

// Compares with servers_name(), so the two directions cannot disagree; an unknown name gives
// nullopt.
std::optional<Servers> servers_from_name(const std::string &name) {
    for (const Servers s : {Servers::none, Servers::postgres, Servers::pgbouncer, Servers::ssh}) {
        if (name == servers_name(s))
            return s;
    }
    return std::nullopt;
}

Servers servers_of(Backend backend) {
    switch (backend) {
    case Backend::sqlite:
        return Servers::none;
    case Backend::postgres:
        return Servers::postgres;
    case Backend::pgbouncer:
        return Servers::pgbouncer;
    }
    return Servers::none;
}

// gtest finds this overload by the type of the parameter and stores its text as value_param(), the
// form in which a registered case's Backend can be read later.
void PrintTo(Backend backend, std::ostream *os) {
    *os << kBackendPrinted[static_cast<int>(backend)];
}

std::string backend_case_name(Backend backend) {
    switch (backend) {
    case Backend::sqlite:
        return "Sqlite";
    case Backend::postgres:
        return "Postgres";
    case Backend::pgbouncer:
        return "PgBouncer";
    }
    return "Backend";
}

// The result is always true, so the call can initialise a variable at namespace scope and run
// before main.
bool declare_servers(const char *suite, const char *test, Servers servers) {
    declarations().push_back({suite, test, servers});
    return true;
}

namespace {

// What a registered case needs.
Servers servers_of(const ::testing::TestInfo &info) {
    // The parameter goes first, so one suite can need different servers from case to case. A
    // parameter that is not a printed Backend falls through to the declaration.
    if (const char *param = info.value_param()) {
        if (const auto backend = backend_from_printed(param))
            return servers_of(*backend);
    }
    // A parameterised case is registered as Prefix/Suite.Test/Param: its declaration names the
    // Suite and the Test.
    std::string suite = info.test_suite_name();
    // "Backends/LoginTest" becomes "LoginTest", and below "Rejects/0" becomes "Rejects". If a test
    // was declared twice, the first declaration counts.
    if (const auto slash = suite.rfind('/'); slash != std::string::npos)
        suite.erase(0, slash + 1);
    std::string test = info.name();
    if (const auto slash = test.find('/'); slash != std::string::npos)
        test.erase(slash);
    for (const auto &d : declarations()) {
        if (d.suite == suite && d.test == test)
            return d.servers;
    }
    return Servers::none;
}

} // namespace

Servers current_servers() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? servers_of(*info) : Servers::none;
}

// Call it after InitGoogleTest, which reads the filter flag and registers the parameterised cases,
// and before the tests run. The caller's filter is read first because the flag is then overwritten
// with the full names of the cases that pass both conditions, joined by ':'.
void select_cases(Servers servers) {
    const std::string filter = GTEST_FLAG_GET(filter);
    std::string chosen;
    const auto *unit = ::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
        const auto *suite = unit->GetTestSuite(i);
        for (int j = 0; j < suite->total_test_count(); ++j) {
            const auto *info = suite->GetTestInfo(j);
            const std::string name = std::string(info->test_suite_name()) + "." + info->name();
            if (servers_of(*info) != servers || !filter_lets_through(filter, name))
                continue;
            if (!chosen.empty())
                chosen += ':';
            chosen += name;
        }
    }
    // An empty positive list would let everything through.
    GTEST_FLAG_SET(filter, chosen.empty() ? std::string("-*") : chosen);
}

bool running_under_ci() {
    const char *v = std::getenv("CI");
    // The value must be exactly "true"; "1" or "TRUE" does not count.
    return v && std::string(v) == "true";
}

std::optional<Unavailable> unavailable(Servers wanted, bool configured) {
    const Servers declared = current_servers();
    const bool postgres = wanted == Servers::postgres || wanted == Servers::pgbouncer;
    // The declaration is checked before `configured`, so an undeclared use is reported even where
    // the server exists. A case declared for either PostgreSQL or PgBouncer may ask for either.
    if (postgres && declared != Servers::postgres && declared != Servers::pgbouncer) {
        return Unavailable{
            true, "este caso usa PostgreSQL sin declararlo (POSTGRES_TEST, POSTGRES_TEST_F o "
                  "un parámetro Backend): correría en una entrada sin servidor"};
    }
    if (!postgres && declared != wanted) {
        return Unavailable{
            true, "este caso usa la cuenta SSH de pruebas sin declararlo (SSH_TEST_F): correría "
                  "en una entrada sin ella"};
    }
    if (configured)
        return std::nullopt;
    const bool ci = running_under_ci();
    // The message follows what the case declared, not what it asked for: a PgBouncer case that
    // asks for PostgreSQL is told that PgBouncer is missing. Under CI the flag is true and the
    // text names the setting to define.
    switch (declared) {
    case Servers::pgbouncer:
        return Unavailable{
            ci, ci ? "OSTREVIA_TEST_PGBOUNCER_DSN no está definido: el PgBouncer de pruebas es "
                     "obligatorio con CI=true"
                   : "sin PgBouncer de pruebas"};
    case Servers::ssh:
        return Unavailable{
            ci, ci ? "sin cuenta SSH de pruebas (OSTREVIA_TEST_SSH_USER/PASSWORD, como root): "
                     "obligatoria con CI=true"
                   : "sin cuenta SSH de pruebas"};
    default:
        return Unavailable{
            ci, ci ? "OSTREVIA_TEST_PG_DSN no está definido: el servidor PostgreSQL de pruebas "
                     "es obligatorio con CI=true"
                   : "sin servidor PostgreSQL de pruebas"};
    }
}

} // namespace ostrevia::testing
