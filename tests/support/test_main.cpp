#include <gtest/gtest.h>

#include "core/config.hpp"

int main(int argc, char** argv) {
    ostrevia::restrict_created_files();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
