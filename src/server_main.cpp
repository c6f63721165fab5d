// ostrevia-server: the application without a window, for headless machines and reverse proxies.

#include <iostream>
#include <memory>

#include "config.hpp"

int main() {
    using namespace ostrevia;
    restrict_created_files();
    try {
        auto config = std::make_shared<const Config>(Config::load(Config::build_sources()));
        install_config(config);
        std::cout << "Ostrevia " << config->APP_VERSION << " - datos en " << config->DATA_DIR
                  << std::endl;
    } catch (const ConfigError& e) {
        std::cerr << "Error de configuración: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
