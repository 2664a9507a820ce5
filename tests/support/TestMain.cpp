#include "support/ChildProcess.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    quro::testing::runChildIfAsked(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
