#pragma once
// The real application for HTTP tests: served on 127.0.0.1 at a free port, on a thread of the
// test, with a temporary data folder of its own; optionally a scripted central account server in
// front of it (tests that need the real one pass its address, see tests/central/); and clients
// signed in per role, whose flash messages and session the test reads back.
//
// TestApp is the application itself (one per test, or one a suite shares); AppTest is the gtest
// fixture that the HTTP test files derive theirs from.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clinical/database.hpp"
#include "core/config.hpp"
#include "support/fake_peer.hpp"
#include "support/http_support.hpp"
#include "support/test_env.hpp"
#include "web/app.hpp"

namespace ostrevia::testing {

using Flash = std::pair<std::string, std::string>; // category, text
using Form = std::vector<std::pair<std::string, std::string>>;

struct AppSetup {
    // The configuration's environment; SECRET_KEY is "clave" unless given.
    std::map<std::string, std::string> env = {};
    // A scripted central account server (central()), named by LICENSE_SERVER_URL unless `env`
    // names another.
    bool scripted_central = false;
    // Makes the application from the configuration; create_app when empty.
    std::function<std::unique_ptr<web::Application>(const Config &)> make_app = {};
};

class TestApp {
  public:
    // Installs the configuration (on a fresh data folder) and starts serving.
    explicit TestApp(AppSetup setup = {});
    ~TestApp();
    TestApp(const TestApp &) = delete;
    TestApp &operator=(const TestApp &) = delete;

    // Stops serving and starts a new application on the same data folder, as a restarted program
    // would, with `env` over the setup's environment.
    void restart(const std::map<std::string, std::string> &env = {});

    const Config &config() const { return *config_; }
    web::Application &app() { return server_->app(); }
    int port() const { return server_->port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
    // The data folder (the configuration's program folder).
    const TempDir &dir() const { return dir_; }
    // The scripted central account server; fails the test when the setup asked for none.
    FakePeer &central();

    // A client of its own (a browser of its own): anonymous, or signed in as `username` with
    // `role` in `clinica_id`, the session keys in `extra` added.
    std::unique_ptr<HttpClient> client() const;
    std::unique_ptr<HttpClient>
    client_as(const std::string &username, const std::string &role,
              const std::string &clinica_id = "default",
              const nlohmann::ordered_json &extra = nlohmann::ordered_json::object());
    // Gives `client` only a signed-in session cookie (its other cookies are dropped).
    void sign_in_as(HttpClient &client, const std::string &username, const std::string &role,
                    const std::string &clinica_id = "default",
                    const nlohmann::ordered_json &extra = nlohmann::ordered_json::object());
    // The client's session as the application reads it; an empty object without one.
    nlohmann::ordered_json session(const HttpClient &client);
    // The flash messages the client's session holds, taken out of it.
    std::vector<Flash> take_flashes(HttpClient &client);

  private:
    void start(std::map<std::string, std::string> env);

    AppSetup setup_;
    TempDir dir_;
    std::unique_ptr<FakePeer> central_;
    std::shared_ptr<const Config> config_;
    std::unique_ptr<ServerThread> server_;
};

class AppTest : public ::testing::Test {
  protected:
    // Ends, in this order, the clinic binding, the client and the test's own application.
    void TearDown() override;

    // Starts this test's own application and gives client_ an anonymous client.
    void start(AppSetup setup = {});
    // Works against an application that the whole suite shares, with a fresh anonymous client_.
    void use(TestApp &shared);
    // Restarts the application (TestApp::restart) and gives client_ a fresh anonymous client.
    void restart(const std::map<std::string, std::string> &env = {});

    TestApp &server() { return *server_; }
    const Config &config() const { return server_->config(); }
    FakePeer &central() { return server_->central(); }

    // client_ signed in (its other cookies dropped).
    void sign_in_as(const std::string &username, const std::string &role,
                    const std::string &clinica_id = "default",
                    const nlohmann::ordered_json &extra = nlohmann::ordered_json::object()) {
        server_->sign_in_as(*client_, username, role, clinica_id, extra);
    }
    nlohmann::ordered_json session() { return server_->session(*client_); }
    // client_'s flash messages, taken out of its session; the last of them (empty when none).
    std::vector<Flash> flashes() { return server_->take_flashes(*client_); }
    Flash last_flash();

    // The test's own store calls (db()) work on `clinica_id`'s records, as a request of that
    // clinic signed in without credentials does, for the rest of the test.
    void work_in_clinic(const std::string &clinica_id) {
        place_ = clinic_db(clinica_id).registros();
    }
    // The same on the PostgreSQL database `dsn` (a session's `db_url`).
    void work_on_database(const std::string &dsn) { place_ = Registros{{}, dsn, true}; }
    // The store of `clinica_id`'s records as this installation keeps them.
    Database clinic_db(const std::string &clinica_id) const;
    // The store the test's own calls work on: the records chosen above, else the installation's
    // own (as outside any request).
    Database db() const { return place_ ? Database(*place_) : Database(config()); }
    // Runs `work` with db() on `clinica_id`'s records, or on the database `dsn`.
    template <typename F> auto as_clinic(const std::string &clinica_id, F &&work) {
        return working_on(clinic_db(clinica_id).registros(), std::forward<F>(work));
    }
    template <typename F> auto as_database(const std::string &dsn, F &&work) {
        return working_on(Registros{{}, dsn, true}, std::forward<F>(work));
    }

    std::unique_ptr<TestApp> own_;
    TestApp *server_ = nullptr;
    std::unique_ptr<HttpClient> client_;

  private:
    template <typename F> auto working_on(Registros registros, F &&work) {
        struct Restore {
            AppTest &test;
            std::optional<Registros> previous;
            ~Restore() { test.place_ = std::move(previous); }
        } restore{*this, std::exchange(place_, std::move(registros))};
        return work();
    }

    std::optional<Registros> place_;
};

// Two doctors and an administrator of the default clinic, each with a signed-in client; the
// test's own store calls work on that clinic's database, as theirs do.
class DosMedicosYAdminTest : public AppTest {
  public:
    static inline const std::string kAna = "ana@x.test";
    static inline const std::string kBeto = "beto@x.test";
    static inline const std::string kAdmin = "admin@x.test";

  protected:
    void SetUp() override {
        start({.env = {{"SECRET_KEY", "clave-de-prueba"}}});
        ana_ = server().client_as(kAna, "medico");
        beto_ = server().client_as(kBeto, "medico");
        admin_ = server().client_as(kAdmin, "admin");
        work_in_clinic("default");
    }
    void TearDown() override {
        ana_.reset();
        beto_.reset();
        admin_.reset();
        AppTest::TearDown();
    }

    std::unique_ptr<HttpClient> ana_, beto_, admin_;
};

} // namespace ostrevia::testing
