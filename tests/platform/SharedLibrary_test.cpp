/*
 * Tests that SharedLibrary opens a library by its soname, resolves functions into typed pointers
 * and logs a line naming whatever is missing. It also tests that loadTable fills a table of
 * function pointers through a resolver function and hands back the same table on a later call. The
 * helper structs and resolvers stand for two such tables: one whose function libm has, one whose
 * function it lacks.
 */
#include "platform/Log.h"
#include "platform/SharedLibrary.h"

#include <gtest/gtest.h>

#include <cmath>

using quro::platform::ScopedLogCapture;
using quro::platform::SharedLibrary;

namespace {

struct MathTable {
    double (*cos)(double) = nullptr;
};

bool resolveCos(const SharedLibrary& library, MathTable& table) {
    return library.resolve("cos", table.cos);
}

struct MissingTable {
    void (*absent)() = nullptr;
};

bool resolveAbsent(const SharedLibrary& library, MissingTable& table) {
    return library.resolve("quro_no_such_function", table.absent);
}

TEST(SharedLibraryTest, OpensALibraryByItsSonameAndResolvesItsFunctions) {
    const auto library = SharedLibrary::open("libm.so.6");
    ASSERT_NE(library, nullptr);
    // The pointer's own type picks the type the resolved symbol is cast to.
    double (*cosine)(double) = nullptr;
    ASSERT_TRUE(library->resolve("cos", cosine));
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
}

TEST(SharedLibraryTest, AMissingLibraryAnswersNullWithALogLineNamingIt) {
    ScopedLogCapture capture;
    EXPECT_EQ(SharedLibrary::open("libquro-not-installed.so.7"), nullptr);
    EXPECT_TRUE(capture.sink().contains("Cannot load libquro-not-installed.so.7"));
}

TEST(SharedLibraryTest, AMissingFunctionIsRefusedWithALogLineNamingIt) {
    ScopedLogCapture capture;
    const auto library = SharedLibrary::open("libm.so.6");
    ASSERT_NE(library, nullptr);
    void (*absent)() = nullptr;
    EXPECT_FALSE(library->resolve("quro_no_such_function", absent));
    // A refused resolve leaves the pointer null rather than partly set.
    EXPECT_EQ(absent, nullptr);
    EXPECT_TRUE(capture.sink().contains("libm.so.6 has no quro_no_such_function"));
}

TEST(SharedLibraryTest, ATableIsFilledOnceAndKept) {
    const MathTable* first = SharedLibrary::loadTable<MathTable>("libm.so.6", resolveCos);
    ASSERT_NE(first, nullptr);
    EXPECT_DOUBLE_EQ(first->cos(0.0), 1.0);
    // Getting the same pointer back shows that the table from the first call is kept.
    EXPECT_EQ(SharedLibrary::loadTable<MathTable>("libm.so.6", resolveCos), first);
}

TEST(SharedLibraryTest, ATableWithAMissingFunctionAnswersNullEveryTime) {
    // Asked twice, a table that could not be filled answers null on the second call as well.
    EXPECT_EQ(SharedLibrary::loadTable<MissingTable>("libm.so.6", resolveAbsent), nullptr);
    EXPECT_EQ(SharedLibrary::loadTable<MissingTable>("libm.so.6", resolveAbsent), nullptr);
}

} // namespace
