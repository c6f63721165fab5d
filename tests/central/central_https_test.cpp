// HTTPS with a throw-away certificate (verification on), and the rule that plain HTTP is for
// the loopback address only.

#include <gtest/gtest.h>

#include "central_support.hpp"
#include "util/http_client.hpp"

namespace ostrevia::testing {
namespace {

// Starts the server with a certificate made for the test and makes the same kind of calls over
// TLS, first trusting that certificate, then without it, then in clear text on the same port; the
// last two must fail in transport. The second test starts no server: it loads settings from a
// table and asks the configuration whether it may listen on the given address.
TEST(CentralHttpsTest, ServesTheApiOverVerifiedTls) {
    TempDir certs;
    const Certificate cert = make_certificate(certs.path());
    CentralFixture f({{"CENTRAL_TLS_CERT", cert.cert}, {"CENTRAL_TLS_KEY", cert.key}});
    f.clinic("c", "C");
    f.account("m@c.test", "clave-segura-1", "medico", "c");
    ASSERT_EQ(f.url().rfind("https://127.0.0.1:", 0), 0u);

    f.ca_file = cert.cert;
    const json s = f.login("m@c.test", "clave-segura-1");
    const auto r = f.call("GET", "/api/clinicas/c/usuarios", std::nullopt, s["api_token"]);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body["usuarios"].size(), 1u);

    f.ca_file.clear(); // the system's authorities do not know this certificate
    EXPECT_THROW(f.call("GET", "/api/version/latest"), util::TransportError);
    util::HttpRequest plain;
    plain.url = "http" + f.url().substr(5) + "/api/version/latest";
    EXPECT_THROW(util::http_request(plain), util::TransportError)
        << "no clear text on the TLS port";
}

TEST(CentralHttpsTest, ListeningRules) {
    TempDir certs;
    const Certificate cert = make_certificate(certs.path());
    struct Case {
        std::map<std::string, std::string> env;
        // may_listen counts only when loads is true; otherwise load itself has to throw.
        bool loads, may_listen;
    };
    // "127.example.com" starts like a loopback address but is a host name, so comparing the prefix
    // would not do.
    const std::vector<Case> cases = {
        {{}, true, true},
        {{{"CENTRAL_HOST", "127.0.0.2"}}, true, true},
        {{{"CENTRAL_HOST", "localhost"}}, true, true},
        {{{"CENTRAL_HOST", "::1"}}, true, true},
        {{{"CENTRAL_HOST", "0.0.0.0"}}, true, false},
        {{{"CENTRAL_HOST", "192.168.1.10"}}, true, false},
        {{{"CENTRAL_HOST", "127.example.com"}}, true, false},
        {{{"CENTRAL_HOST", "0.0.0.0"},
          {"CENTRAL_TLS_CERT", cert.cert},
          {"CENTRAL_TLS_KEY", cert.key}},
         true,
         true},
        {{{"CENTRAL_HOST", "0.0.0.0"}, {"CENTRAL_TLS_CERT", cert.cert}}, false, false},
        {{{"CENTRAL_PORT", "puerto"}}, false, false},
        {{{"CENTRAL_TOKEN_LIFETIME", "5"}}, false, false},
    };
    for (const auto &c : cases) {
        TempDir dir;
        std::string what;
        for (const auto &[k, v] : c.env)
            what += k + "=" + v + " ";
        try {
            const auto cfg = central::CentralConfig::load(dir.path(), Environment::from_map(c.env));
            EXPECT_TRUE(c.loads) << what;
            if (c.may_listen) {
                EXPECT_NO_THROW(cfg.check_listen_address()) << what;
            } else {
                EXPECT_THROW(cfg.check_listen_address(), ConfigError) << what;
            }
        } catch (const ConfigError &e) {
            // Just the error from load arrives here, since the EXPECT macros handle those of
            // check_listen_address themselves.
            EXPECT_FALSE(c.loads) << what << e.what();
        }
    }
}

} // namespace
} // namespace ostrevia::testing
