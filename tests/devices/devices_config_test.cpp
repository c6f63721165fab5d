/*
 * Builds configurations from small key maps and checks which values are taken, trimmed, replaced
 * by a default or refused with ConfigError. Each map carries SECRET_KEY, so only the device
 * settings vary between cases.
 */
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "support/test_env.hpp"

namespace ostrevia {
namespace {

// The configuration keys of the TV devices: the SSH port and the WireGuard programs.
TEST(DevicesConfig, SshPortAndWireguardPrograms) {
    testing::TempDir dir;
    const Config defaults = testing::make_config(dir.path(), {{"SECRET_KEY", "k"}});
    EXPECT_EQ(defaults.RPI_SSH_PORT, 22);
    EXPECT_EQ(defaults.WG_PATH, "wg");
    EXPECT_EQ(defaults.WG_QUICK_PATH, "wg-quick");

    const Config set = testing::make_config(dir.path(), {{"SECRET_KEY", "k"},
                                                         {"RPI_SSH_PORT", " 2222 "},
                                                         {"WG_PATH", " /opt/wg "},
                                                         {"WG_QUICK_PATH", "  "}});
    EXPECT_EQ(set.RPI_SSH_PORT, 2222);
    EXPECT_EQ(set.WG_PATH, "/opt/wg");
    EXPECT_EQ(set.WG_QUICK_PATH, "wg-quick"); // blank is the default
    EXPECT_EQ(
        testing::make_config(dir.path(), {{"SECRET_KEY", "k"}, {"RPI_SSH_PORT", ""}}).RPI_SSH_PORT,
        22);

    // The valid range is 1 to 65535, so "0" and "65536" lie just outside it. "22.5" shows that the
    // whole text must be a number, not only its start.
    for (const char *bad : {"ssh", "0", "65536", "-22", "22.5"}) {
        EXPECT_THROW(testing::make_config(dir.path(), {{"SECRET_KEY", "k"}, {"RPI_SSH_PORT", bad}}),
                     ConfigError)
            << bad;
    }
}

// RPI_TV_BASE_HOST is checked at start: the token change must find again the address it writes.
TEST(DevicesConfig, TvBaseHostIsAServerPartTheTokenChangeRecognises) {
    testing::TempDir dir;
    for (const char *good : {"clinica-sur.example", "clinica-sur.example/Ostrevia", "10.8.0.1:5001",
                             "srv.example:8443/sala-1/app_v2~x"}) {
        EXPECT_EQ(
            testing::make_config(dir.path(), {{"SECRET_KEY", "k"}, {"RPI_TV_BASE_HOST", good}})
                .RPI_TV_BASE_HOST,
            good);
    }
    // In order: a scheme, a blank, an empty path segment, a trailing slash, "_" in the host
    // (allowed in a path, as in app_v2~x above), a query, and nothing at all. Unlike the port, an
    // empty value is refused and takes no default.
    for (const char *bad : {"http://clinica.example", "clinica sur.example", "srv.example//x",
                            "srv.example/", "srv_ejemplo.example", "srv.example/a?b", ""}) {
        // Caught by hand instead of with EXPECT_THROW, because the message must also name the
        // setting.
        try {
            testing::make_config(dir.path(), {{"SECRET_KEY", "k"}, {"RPI_TV_BASE_HOST", bad}});
            ADD_FAILURE() << "accepted: " << bad;
        } catch (const ConfigError &e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("RPI_TV_BASE_HOST debe ser un servidor"))
                << e.what();
        }
    }
}

} // namespace
} // namespace ostrevia
