#include "platform/HttpSession.h"
#include "platform/ProcessLocale.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // As the application starts: the environment's locale, numbers in "C".
    quro::platform::useDesktopLocaleWithPlainNumbers();
    quro::testing::runChildIfAsked(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // As the application ends: shared sessions outlive the tests, and their transfers must not
    // run while the network library is torn down.
    quro::platform::HttpSession::endAll();
    return status;
}
