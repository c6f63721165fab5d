#include "support/app_fixture.hpp"

#include "accounts/request_context.hpp"
#include "app/app_factory.hpp"
#include "clinical/database.hpp"
#include "core/crypto_utils.hpp"

namespace ostrevia::testing {

using json = nlohmann::ordered_json;

TestApp::TestApp(AppSetup setup) : setup_(std::move(setup)) {
    if (setup_.scripted_central)
        central_ = std::make_unique<FakePeer>();
    start({});
}

TestApp::~TestApp() {
    server_.reset();
    // The access log's writer finishes with this data folder before it goes.
    Database(*config_).esperar_accesos();
    crypto_utils::reset_cipher_for_tests();
}

void TestApp::start(std::map<std::string, std::string> env) {
    // emplace keeps a key that is already present, so earlier sources win: restart's env, then the
    // setup's, then the defaults below. A restart with SECRET_KEY "x" keeps "x" even if the setup
    // has "clave-de-prueba".
    for (const auto &[k, v] : setup_.env)
        env.emplace(k, v);
    env.emplace("SECRET_KEY", "clave");
    if (central_)
        env.emplace("LICENSE_SERVER_URL", central_->url());
    config_ = install_test_config(dir_.path(), env);
    // The stored-secret cipher is made once per process from the configuration's key: as in a
    // program that starts, it comes from this configuration.
    crypto_utils::reset_cipher_for_tests();
    server_ = std::make_unique<ServerThread>(setup_.make_app ? setup_.make_app(*config_)
                                                             : create_app(*config_));
}

void TestApp::restart(const std::map<std::string, std::string> &env) {
    // The old application goes first because start() replaces config_, which it was built from.
    server_.reset();
    start(env);
}

FakePeer &TestApp::central() {
    if (!central_) {
        ADD_FAILURE() << "la aplicación de esta prueba no tiene servidor central simulado "
                         "(AppSetup::scripted_central)";
        throw std::logic_error("sin servidor central simulado");
    }
    return *central_;
}

std::unique_ptr<HttpClient> TestApp::client() const {
    return std::make_unique<HttpClient>(port());
}

std::unique_ptr<HttpClient> TestApp::client_as(const std::string &username, const std::string &role,
                                               const std::string &clinica_id, const json &extra) {
    auto c = client();
    sign_in_as(*c, username, role, clinica_id, extra);
    return c;
}

void TestApp::sign_in_as(HttpClient &client, const std::string &username, const std::string &role,
                         const std::string &clinica_id, const json &extra) {
    json s = signed_in_session(username, role, clinica_id);
    // Keys in extra replace those of the base session.
    for (const auto &[k, v] : extra.items())
        s[k] = v;
    client.clear_cookies();
    client.set_cookie("session", make_session_cookie(app(), s));
}

json TestApp::session(const HttpClient &client) {
    const auto cookie = client.cookie("session");
    if (!cookie)
        return json::object();
    // A cookie that fails to decode gives the same empty object as no cookie.
    return app().session_codec().decode(*cookie).value_or(json::object());
}

std::vector<Flash> TestApp::take_flashes(HttpClient &client) {
    return testing::take_flashes(client, app());
}

void AppTest::TearDown() {
    place_.reset();
    client_.reset();
    own_.reset();
}

void AppTest::start(AppSetup setup) {
    client_.reset();
    // Without this reset, the old TestApp would be destroyed after the new one had started, and
    // its destructor would reset the cipher the new one relies on.
    own_.reset();
    own_ = std::make_unique<TestApp>(std::move(setup));
    server_ = own_.get();
    client_ = server_->client();
}

// The shared application is not owned, so it must outlive the test.
void AppTest::use(TestApp &shared) {
    server_ = &shared;
    client_ = server_->client();
}

void AppTest::restart(const std::map<std::string, std::string> &env) {
    client_.reset();
    server_->restart(env);
    client_ = server_->client();
}

Flash AppTest::last_flash() {
    // This takes out every pending message, so the earlier ones are discarded.
    const auto all = flashes();
    return all.empty() ? Flash{} : all.back();
}

Database AppTest::clinic_db(const std::string &clinica_id) const {
    return Database(request_context::records_of(request_context::Lugares::of(config()), clinica_id,
                                                std::nullopt));
}

} // namespace ostrevia::testing
