/*
 * Tests how AppSettings turns the text held in its settings store into typed values, and how the
 * store is shared and persisted. A TestDataRoot in each fixture gives the store its own data root.
 * readers() maps each key to its getter, wrapped into the variant Reading, so one table of stored
 * texts and expected readings drives most parsing checks. Further tests cover persistence across
 * instances, subtitle style JSON, the stored syncActive boolean, per-key observers, and the cast
 * receiver id check.
 */
#include "connection/AppSettings.h"
#include "platform/DataRoot.h"
#include "support/TestDataRoot.h"

#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <variant>
#include <vector>

namespace quro {
namespace {

using Strings = std::vector<std::string>;
using Reading = std::variant<bool, Strings, std::int64_t>;
using Value = platform::SettingsStore::Value;

class AppSettingsTest : public ::testing::Test {
protected:
    // Declared before settings, so the data root is in place before AppSettings is constructed.
    testing::TestDataRoot root;
    AppSettings settings;
};

// The table is built once on first use. Each lambda adapts a getter's return type into Reading.
const std::map<std::string, std::function<Reading(const AppSettings&)>>& readers() {
    static const std::map<std::string, std::function<Reading(const AppSettings&)>> table = {
        {"cameraUploadServers", [](const AppSettings& s) -> Reading { return s.cameraUploadServers(); }},
        {"cameraUploadFolders", [](const AppSettings& s) -> Reading { return s.cameraUploadFolders(); }},
        {"cameraUploadAllFolders",
         [](const AppSettings& s) -> Reading { return s.cameraUploadAllFolders(); }},
        {"syncOnlyOnWifi", [](const AppSettings& s) -> Reading { return s.getSyncOnlyOnWifi(); }},
        {"cameraUploadOnlyOnWifi",
         [](const AppSettings& s) -> Reading { return s.cameraUploadOnlyOnWifi(); }},
        {"cameraUploadProgressEnabled",
         [](const AppSettings& s) -> Reading { return s.cameraUploadProgressEnabled(); }},
        {"downloadProgressEnabled",
         [](const AppSettings& s) -> Reading { return s.getDownloadProgressEnabled(); }},
        {"saveStreamServers", [](const AppSettings& s) -> Reading { return s.getSaveStreamServers(); }},
        {"skipForwardLength", [](const AppSettings& s) -> Reading { return s.getSkipForwardLength(); }},
        {"skipBackLength", [](const AppSettings& s) -> Reading { return s.getSkipBackLength(); }},
        {"syncActive", [](const AppSettings& s) -> Reading { return s.getSyncActive(); }},
    };
    return table;
}

// Renders a Reading for failure messages. A string list is dumped as JSON through Value.
std::string describe(const Reading& reading) {
    if (const bool* flag = std::get_if<bool>(&reading))
        return *flag ? "true" : "false";
    if (const auto* number = std::get_if<std::int64_t>(&reading))
        return std::to_string(*number);
    return Value(std::get<Strings>(reading)).dump();
}

struct ReadCase {
    const char* key;
    std::optional<std::string> stored; // none: the key is absent
    Reading expected;
};

TEST_F(AppSettingsTest, EachKeyReadsByItsRuleAndDefault) {
    // These bounds check the full int64 range: "9223372036854775807" reads as kMax, while one past
    // either end falls back to 10000.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // Keys that default to true turn false only on the exact text "false". Keys that default to
    // false turn true only on the exact text "true". Case, padding, "0", "1", "yes" and "no" all
    // leave the default. cameraUploadServers splits on every comma and keeps empty and padded
    // parts, so "" gives one empty entry. cameraUploadFolders splits on "||", taking pairs left to
    // right: "x|||y" gives "x" and "|y". A JSON array of strings is taken whole, while an array
    // with a non-string falls back to one raw entry. Numbers must be whole decimal text with at
    // most one sign, or the default 10000 is used.
    const std::vector<ReadCase> cases = {
        {"syncOnlyOnWifi", std::nullopt, true},
        {"syncOnlyOnWifi", "TRUE", true},
        {"syncOnlyOnWifi", "0", true},
        {"syncOnlyOnWifi", "", true},
        {"syncOnlyOnWifi", "False", true},
        {"syncOnlyOnWifi", "false ", true},
        {"syncOnlyOnWifi", "false", false},
        {"cameraUploadOnlyOnWifi", std::nullopt, true},
        {"cameraUploadOnlyOnWifi", "no", true},
        {"cameraUploadOnlyOnWifi", "false", false},

        {"cameraUploadAllFolders", std::nullopt, false},
        {"cameraUploadAllFolders", "True", false},
        {"cameraUploadAllFolders", "1", false},
        {"cameraUploadAllFolders", "true", true},
        {"cameraUploadProgressEnabled", std::nullopt, false},
        {"cameraUploadProgressEnabled", "yes", false},
        {"cameraUploadProgressEnabled", "true", true},
        {"downloadProgressEnabled", std::nullopt, false},
        {"downloadProgressEnabled", " true", false},
        {"downloadProgressEnabled", "true", true},

        {"cameraUploadServers", std::nullopt, Strings{}},
        {"cameraUploadServers", "", Strings{""}},
        {"cameraUploadServers", "a", Strings{"a"}},
        {"cameraUploadServers", "a,b", Strings{"a", "b"}},
        {"cameraUploadServers", ",a,,b,", Strings{"", "a", "", "b", ""}},
        {"cameraUploadServers", "a, b", Strings{"a", " b"}},
        {"cameraUploadFolders", std::nullopt, Strings{}},
        {"cameraUploadFolders", "", Strings{}},
        {"cameraUploadFolders", "x||y", Strings{"x", "y"}},
        {"cameraUploadFolders", "x|||y", Strings{"x", "|y"}},
        {"cameraUploadFolders", "||", Strings{"", ""}},
        {"cameraUploadFolders", "x|y,z", Strings{"x|y,z"}},
        // The list the page stores: an album's name is one id whatever it holds.
        {"cameraUploadFolders", R"(["Trip||Private","/library"])", Strings{"Trip||Private", "/library"}},
        {"cameraUploadFolders", "[]", Strings{}},
        {"cameraUploadFolders", R"(["a",1])", Strings{R"(["a",1])"}},
        {"cameraUploadFolders", "[Holiday]||x", Strings{"[Holiday]", "x"}},
        {"saveStreamServers", std::nullopt, Strings{""}},
        {"saveStreamServers", "", Strings{""}},
        {"saveStreamServers", "s1,s2", Strings{"s1", "s2"}},

        {"skipForwardLength", std::nullopt, std::int64_t{10000}},
        {"skipForwardLength", "30000", std::int64_t{30000}},
        {"skipForwardLength", "-30000", std::int64_t{-30000}},
        {"skipForwardLength", "+5", std::int64_t{5}},
        {"skipForwardLength", "007", std::int64_t{7}},
        {"skipForwardLength", "0", std::int64_t{0}},
        {"skipForwardLength", "9223372036854775807", kMax},
        {"skipForwardLength", "-9223372036854775808", kMin},
        {"skipForwardLength", " 30000", std::int64_t{10000}},
        {"skipForwardLength", "30000 ", std::int64_t{10000}},
        {"skipForwardLength", "30000s", std::int64_t{10000}},
        {"skipForwardLength", "1.5", std::int64_t{10000}},
        {"skipForwardLength", "", std::int64_t{10000}},
        {"skipForwardLength", "9223372036854775808", std::int64_t{10000}},
        {"skipForwardLength", "-9223372036854775809", std::int64_t{10000}},
        {"skipForwardLength", "+", std::int64_t{10000}},
        {"skipForwardLength", "-", std::int64_t{10000}},
        {"skipForwardLength", "+-5", std::int64_t{10000}},
        {"skipForwardLength", "--5", std::int64_t{10000}},
        {"skipForwardLength", "0x10", std::int64_t{10000}},
        {"skipBackLength", std::nullopt, std::int64_t{10000}},
        {"skipBackLength", "-30000", std::int64_t{-30000}},
        {"skipBackLength", "abc", std::int64_t{10000}},

        {"syncActive", std::nullopt, false},
        {"syncActive", "true", true},
        {"syncActive", "false", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + (c.stored ? "\"" + *c.stored + "\"" : "absent"));
        // All rows share one settings object. An absent row must therefore remove the key, or an
        // earlier row's value would be read.
        if (c.stored)
            settings.setValue(c.key, *c.stored);
        else
            settings.removeValue(c.key);
        // map::at throws when a row names a key missing from readers(), so a mistyped key fails
        // the test.
        const Reading read = readers().at(c.key)(settings);
        EXPECT_EQ(read, c.expected) << "read " << describe(read) << ", expected " << describe(c.expected);
    }
}

// setValue stores "5000" as a text Value, not a number. A fresh AppSettings, the settings file
// reread directly, and SettingsStore::standard all see the same data. Any key name is accepted.
TEST_F(AppSettingsTest, ValuesAreStoredAsTextInTheStandardSuiteAndSharedByAllInstances) {
    settings.setValue("skipBackLength", "5000");
    settings.setValue("anyKey", "anything");
    EXPECT_EQ(AppSettings().getSkipBackLength(), 5000);
    EXPECT_EQ(platform::SettingsStore(platform::DataRoot::settingsFile()).object("skipBackLength"),
              Value("5000"));
    EXPECT_EQ(platform::SettingsStore::standard().string("anyKey"), "anything");
    AppSettings().removeValue("anyKey");
    EXPECT_EQ(platform::SettingsStore::standard().object("anyKey"), std::nullopt);
}

// An absent value, invalid JSON, a non-object, or "null" all fall back to the default styles. In a
// valid object the numbers may be strings: "0.5" reads as 0.5F.
TEST_F(AppSettingsTest, SubtitleStylesDecodeFromTheStoredTextOrFallBackToDefaults) {
    constexpr const char* kKey = "localplayersubtitleappearance3";
    EXPECT_EQ(settings.getSubtitleStyles(), SubtitleStyles{});

    for (const char* bad : {"not json", "[]", R"("text")", "", "null", "{"}) {
        settings.setValue(kKey, bad);
        EXPECT_EQ(settings.getSubtitleStyles(), SubtitleStyles{}) << bad;
    }

    settings.setValue(kKey, R"({"textSize":"large","textColor":"#000000","textBackgroundOpacity":"0.5"})");
    const SubtitleStyles styles = settings.getSubtitleStyles();
    EXPECT_EQ(styles.textSize, SubtitleTextSize::large);
    EXPECT_EQ(styles.textColor, "#000000");
    EXPECT_EQ(styles.textBackgroundOpacity, 0.5F);
}

// Unlike setValue's text, syncActive is stored as a real boolean Value. It is still readable after
// a reread of the settings file.
TEST_F(AppSettingsTest, SyncActiveIsAStoredBooleanThatSurvives) {
    EXPECT_FALSE(settings.getSyncActive());
    settings.setSyncActive(true);
    EXPECT_TRUE(AppSettings().getSyncActive());
    const platform::SettingsStore reread(platform::DataRoot::settingsFile());
    EXPECT_EQ(reread.object("syncActive"), Value(true));
    settings.setSyncActive(false);
    EXPECT_FALSE(settings.getSyncActive());
    EXPECT_EQ(platform::SettingsStore::standard().object("syncActive"), Value(false));
}

using Observe = AppSettings::ObserverId (AppSettings::*)(AppSettings::TextObserver);

// The expected record is {"s1,s2", "", nullopt}. The repeated identical write is heard once, and
// the write to another key is not heard. The empty text arrives as "", removal arrives as nullopt,
// and nothing arrives after removeObserver. The writes come from a second instance, so observers
// follow the store, not the object.
TEST_F(AppSettingsTest, AWriteFromAnyInstanceNotifiesTheObserversOfItsKey) {
    const std::vector<std::pair<std::string, Observe>> observable = {
        {"cameraUploadServers", &AppSettings::observeCameraUploadServers},
        {"cameraUploadProgressEnabled", &AppSettings::observeCameraUploadProgressEnabled},
    };
    for (const auto& [key, observe] : observable) {
        SCOPED_TRACE(key);
        std::vector<std::optional<std::string>> heard;
        const auto id =
            (settings.*observe)([&heard](const std::optional<std::string>& text) { heard.push_back(text); });

        AppSettings writer;
        writer.setValue(key, "s1,s2");
        writer.setValue(key, "s1,s2");
        writer.setValue("cameraUploadFolders", "f1");
        writer.setValue(key, "");
        writer.removeValue(key);
        settings.removeObserver(id);
        writer.setValue(key, "after removal");

        const std::vector<std::optional<std::string>> expected = {"s1,s2", "", std::nullopt};
        EXPECT_EQ(heard, expected);
    }
}

} // namespace
} // namespace quro

namespace quro {
namespace {

// A stored id is accepted only as exactly eight hex digits, and comes back uppercased: "0f5096e8"
// gives "0F5096E8". Seven or nine characters, a non-hex 'G', an empty text or an absent key all
// give "CC1AD845".
TEST_F(AppSettingsTest, TheCastReceiverApplicationIsEightHexDigitsOrTheDefault) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "CC1AD845"}, {"0f5096e8", "0F5096E8"}, {"0F5096E8", "0F5096E8"},
        {"0F5096E", "CC1AD845"},    {"0F5096E8A", "CC1AD845"}, {"0G5096E8", "CC1AD845"},
        {"", "CC1AD845"},
    };
    for (const auto& [stored, expected] : cases) {
        SCOPED_TRACE(stored.value_or("(absent)"));
        if (stored)
            settings.setValue("castReceiverApplicationId", *stored);
        else
            settings.removeValue("castReceiverApplicationId");
        EXPECT_EQ(settings.castReceiverApplicationId(), expected);
    }
}

} // namespace
} // namespace quro
