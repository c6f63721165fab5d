#pragma once
// The application over HTTP against the real central account server, both in this process on
// loopback, for the page benchmarks: the central server with one clinic and the accounts that
// `cuentas` creates, then the application configured against it. Uses the tests' server helpers.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/app_factory.hpp"
#include "central/central_api.hpp"
#include "central/central_config.hpp"
#include "central/central_service.hpp"
#include "support/http_support.hpp"
#include "support/test_env.hpp"

namespace ostrevia::bench {

// The one password of the benchmarks' accounts.
inline const std::string kClaveBench = "clave-larga-1";

struct CentralEnProceso {
    testing::TempDir central_dir;
    testing::TempDir dir;
    std::unique_ptr<central::CentralService> central;
    std::unique_ptr<testing::ServerThread> central_server;
    std::shared_ptr<const Config> config;
    std::unique_ptr<testing::ServerThread> server;

    CentralEnProceso(const std::string &clinica, const std::string &nombre,
                     const std::function<void(central::CentralService &)> &cuentas) {
        const auto cc = central::CentralConfig::load(central_dir.path(), Environment::from_map({}));
        central = std::make_unique<central::CentralService>(cc);
        central_server =
            std::make_unique<testing::ServerThread>(central::create_central_app(*central));
        central->crear_clinica(clinica, nombre, std::nullopt);
        cuentas(*central);
        const std::string central_url =
            "http://127.0.0.1:" + std::to_string(central_server->port());
        config = testing::install_test_config(
            dir.path(), {{"SECRET_KEY", "bench"}, {"LICENSE_SERVER_URL", central_url}});
        server = std::make_unique<testing::ServerThread>(create_app(*config));
    }

    // A client signed in as `usuario` through the application's sign-in form.
    std::unique_ptr<testing::HttpClient> iniciar_sesion(const std::string &usuario) const {
        auto client = std::make_unique<testing::HttpClient>(server->port());
        const auto r =
            client->post_form("/iniciosesion", {{"username", usuario}, {"password", kClaveBench}});
        if (r.status != 302)
            throw std::runtime_error("no se pudo iniciar sesión como " + usuario + ": " +
                                     std::to_string(r.status));
        return client;
    }
};

} // namespace ostrevia::bench
