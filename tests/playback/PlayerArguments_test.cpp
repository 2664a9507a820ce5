/*
 * Checks two pure helpers of the player argument code with tables of cases: how an execute
 * operation name is formed from a command name and its JSON argument, and how repeat mode text
 * maps to a RepeatMode.
 */
#include "playback/PlayerArguments.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quro {
namespace {

TEST(PlayerArguments, ExecuteLooksUpTheNameWithAColonOnlyWhenTheArgumentCounts) {
    struct Case {
        std::string name;
        json::Value argument;
        std::string expected;
    };
    // Only JSON null counts as no argument. false, 0, an empty string and an empty array all add
    // the colon; for example, stop with true or false becomes "stop:".
    const std::vector<Case> cases = {
        {"playPause", nullptr, "playPause"},
        {"playAtIndex", 2, "playAtIndex:"},
        {"stop", nullptr, "stop"},
        {"stop", true, "stop:"},
        {"stop", false, "stop:"},
        {"seek", "10", "seek:"},
        {"setPosition", 0, "setPosition:"},
        {"setRepeatMode", "", "setRepeatMode:"},
        {"queue", json::Value::array(), "queue:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.argument.dump());
        EXPECT_EQ(executeOperationName(c.name, c.argument), c.expected);
        // argumentCounts agrees with the colon rule in every case: it is true exactly when the
        // argument is not null.
        EXPECT_EQ(argumentCounts(c.argument), !c.argument.is_null());
    }
}

TEST(PlayerArguments, RepeatModeTextIgnoresCaseAndDefaultsToNone) {
    struct Case {
        std::string text;
        RepeatMode expected;
    };
    // Matching ignores case but needs the whole text. A trailing space, an extra letter, a prefix
    // or a short form all fall back to RepeatNone. So does the last case, built with an explicit
    // length of 10 to keep a trailing NUL byte.
    const std::vector<Case> cases = {
        {"RepeatOne", RepeatMode::RepeatOne},   {"repeatone", RepeatMode::RepeatOne},
        {"REPEATONE", RepeatMode::RepeatOne},   {"RepeatAll", RepeatMode::RepeatAll},
        {"rEpEaTaLl", RepeatMode::RepeatAll},   {"RepeatNone", RepeatMode::RepeatNone},
        {"", RepeatMode::RepeatNone},           {"Repeat", RepeatMode::RepeatNone},
        {"RepeatOne ", RepeatMode::RepeatNone}, {"RepeatOnes", RepeatMode::RepeatNone},
        {"one", RepeatMode::RepeatNone},        {std::string("RepeatOne\0", 10), RepeatMode::RepeatNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(repeatModeFromText(c.text), c.expected);
    }
}

} // namespace
} // namespace quro
