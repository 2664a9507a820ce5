#include "platform/ProcessLocale.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // As the application starts: the environment's locale, numbers in "C".
    quro::platform::useDesktopLocaleWithPlainNumbers();
    quro::testing::runChildIfAsked(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
