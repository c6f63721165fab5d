// The clinic's server signing its users in against the real central server: failed sign-ins are
// slowed here per client address and per account, and the central server, told each client's
// address by the registered server, counts the clients apart instead of all under this server.

#include <gtest/gtest.h>

#include <thread>

#include "accounts/servidor_clinica.hpp"
#include "central_support.hpp"
#include "core/installation_id.hpp"
#include "support/app_fixture.hpp"

namespace ostrevia::testing {
namespace {

const std::string kPass = "clave-segura-1";

class DesktopSignInThrottle : public AppTest {
  protected:
    void SetUp() override {
        central_.clinic("c1", "Clínica Uno");
        for (const auto &[email, role] : {std::pair{"admin@uno.test", "admin"},
                                          {"doc@uno.test", "medico"},
                                          {"sec@uno.test", "secretaria"}})
            central_.account(email, kPass, role, "c1");
        // Behind its reverse proxy on this machine, the server learns each client's address.
        start({.env = {{"LICENSE_SERVER_URL", central_.url()}, {"TRUSTED_PROXIES", "127.0.0.1"}}});
        // This computer is the clinic's registered server.
        const auto alta = central_.service().alta_servidor(
            "c1", installation::installation_id(config().DATA_DIR), "Servidor del consultorio");
        ASSERT_TRUE(alta.ok) << alta.message;
        servidor_clinica::guardar_secreto(*alta.value);
    }
    // A sign-in from a browser of its own at the client address `from`.
    HttpResult sign_in(const std::string &from, const std::string &user,
                       const std::string &password) {
        return server().client()->post_form("/iniciosesion",
                                            {{"username", user}, {"password", password}},
                                            {{"X-Forwarded-For", from}});
    }
    CentralFixture central_;
};

// A stranger at another client address sends bursts of wrong passwords for the doctor, coming
// back each time the central server's wait ends: every right password of the doctor is accepted.
TEST_F(DesktopSignInThrottle, StrangerDoesNotKeepTheDoctorOut) {
    ASSERT_EQ(sign_in("192.168.0.20", "doc@uno.test", kPass).status, 302);
    int accepted = 0;
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 4; ++i) {
            const HttpResult r = sign_in("192.168.0.66", "doc@uno.test", "adivinanza-1");
            EXPECT_NE(r.status, 302);
        }
        const HttpResult r = sign_in("192.168.0.20", "doc@uno.test", kPass);
        EXPECT_EQ(r.status, 302) << "ronda " << round << ": " << r.body.substr(0, 2000);
        accepted += r.status == 302 && r.header("location") == "/dashboard";
        central_.advance(30);
    }
    EXPECT_EQ(accepted, 6);
}

// Seven client addresses send ten wrong sign-ins each through this server: the secretary and the
// administrator still sign in from their own addresses.
TEST_F(DesktopSignInThrottle, SevenClientsDoNotStopTheClinicsSignIns) {
    std::vector<std::thread> clients;
    std::vector<int> wrong(7, 0);
    for (int client = 0; client < 7; ++client) {
        clients.emplace_back([&, client] {
            for (int i = 0; i < 10; ++i) {
                const std::string user = "nadie" + std::to_string(client * 10 + i) + "@uno.test";
                const HttpResult r = sign_in("10.1.1." + std::to_string(client), user, "mala-1");
                wrong[client] += r.status == 200 &&
                                 r.body.find("Email o contraseña incorrectos") != std::string::npos;
            }
        });
    }
    for (auto &t : clients)
        t.join();
    EXPECT_EQ(wrong, std::vector<int>(7, 10)) << "each reached the central server and was refused";
    for (const auto &[from, user, start] : {std::tuple{"10.1.2.1", "sec@uno.test", "/turnero"},
                                            {"10.1.2.2", "admin@uno.test", "/admin/"}}) {
        const HttpResult r = sign_in(from, user, kPass);
        EXPECT_EQ(r.status, 302) << user << ": " << r.body.substr(0, 3000);
        EXPECT_EQ(r.header("location"), start) << user;
    }
}

} // namespace
} // namespace ostrevia::testing
