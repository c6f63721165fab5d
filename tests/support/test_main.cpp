// The main of every test program. Besides gtest's own options it takes --servers=KIND (none,
// postgres, pgbouncer, ssh): only the cases that declared that they need KIND run (see
// support/servers.hpp), narrowed further by --gtest_filter when given. Without it every case runs.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>

#include "core/config.hpp"
#include "support/servers.hpp"

int main(int argc, char **argv) {
    ostrevia::restrict_created_files();
    ::testing::InitGoogleTest(&argc, argv);
    constexpr const char *kOption = "--servers=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kOption, std::strlen(kOption)) != 0)
            continue;
        const auto servers = ostrevia::testing::servers_from_name(argv[i] + std::strlen(kOption));
        if (!servers) {
            std::cerr << argv[0] << ": " << argv[i]
                      << " desconocido (none, postgres, pgbouncer, ssh)\n";
            return 2;
        }
        ostrevia::testing::select_cases(*servers);
    }
    return RUN_ALL_TESTS();
}
