#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    // The windows that tests draw in this process are read over AT-SPI the way device checks read
    // them: by identifiers, which are published only with this switch.
    ::setenv("VORLI_ACCESSIBILITY_IDENTIFIERS", "1", 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
