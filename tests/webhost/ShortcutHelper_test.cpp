/*
 * Tests ShortcutHelper, which reads a "shortcuts" message whose "shortcuts" value is a string of
 * JSON text and passes the parsed list to an install callback. It also tests
 * ApplicationDesktopEntry, which writes this process's desktop entry with an action per shortcut.
 * The Installed recorder turns each install call into "Label=Id" strings, with the icon appended
 * when present, so a test compares a whole call at once. The desktop-entry tests write into a
 * folder inside a TestDataRoot and read the file back.
 */
#include "webhost/ShortcutHelper.h"

#include "support/DesktopFileValidate.h"
#include "support/TestDataRoot.h"
#include "webhost/ApplicationDesktopEntry.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>

namespace quro {
namespace {

struct Installed {
    std::vector<std::vector<std::string>> calls;
    ShortcutHelper::Install install() {
        // Captures this, so the Installed object must outlive any helper given this callback.
        return [this](const std::vector<AppShortcut>& shortcuts) {
            std::vector<std::string> labels;
            for (const auto& shortcut : shortcuts)
                labels.push_back(shortcut.Label + "=" + shortcut.Id + (shortcut.Icon ? " icon " + *shortcut.Icon : ""));
            calls.push_back(labels);
        };
    }
};

ScriptMessage message(const std::string& name, const std::string& body) {
    return ScriptMessage{name, json::parse(body), "http://localhost:12344/index.html"};
}

TEST(ShortcutHelper, ThePagesListBecomesTheQuickActionsOrNoneWhenAnyElementFails) {
    const std::string two = R"([{"LongLabel":"Play music","Label":"Music","Icon":"music","Id":"music"},)"
                            R"({"LongLabel":"Films","Label":"Films","Icon":7,"Id":"films"}])";
    struct Case {
        const char* name;
        json::Value shortcuts;
        std::vector<std::string> installed;
    };
    // Each value is a string holding JSON text. A wrong kind of Icon only drops that icon. A
    // missing or numeric Id, a missing LongLabel, a body that isn't an array, text that isn't JSON
    // or an empty list each yield one call with an empty list, even when other elements are valid.
    const std::vector<Case> cases = {
        {"two valid objects, a wrong icon kind ignored", two, {"Music=music icon music", "Films=films"}},
        {"no Id", R"([{"LongLabel":"a","Label":"A","Id":"a"},{"LongLabel":"b","Label":"B"}])", {}},
        {"an Id that is a number", R"([{"LongLabel":"a","Label":"A","Id":1}])", {}},
        {"no LongLabel", R"([{"Label":"A","Id":"a"}])", {}},
        {"not an array", R"({"LongLabel":"a","Label":"A","Id":"a"})", {}},
        {"not JSON", "[{", {}},
        {"an empty list", "[]", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installed installed;
        ShortcutHelper helper(installed.install());
        helper.userContentController(ScriptMessage{"shortcuts", json::Value{{"shortcuts", c.shortcuts}}, ""});
        // Exactly one install call per well-formed message, even when its list fails.
        ASSERT_EQ(installed.calls.size(), 1u);
        EXPECT_EQ(installed.calls.front(), c.installed);
    }
}

TEST(ShortcutHelper, OtherNamesAndBodiesChangeNothing) {
    Installed installed;
    ShortcutHelper helper(installed.install());
    // Each message differs from a valid one in one way: the name, a body that isn't an object, an
    // array where a string is expected, or a missing key; none calls install.
    helper.userContentController(message("share", R"({"shortcuts":"[]"})"));
    helper.userContentController(message("shortcuts", R"(["[]"])"));
    helper.userContentController(message("shortcuts", R"({"shortcuts":[]})"));
    helper.userContentController(message("shortcuts", R"({"other":"[]"})"));
    EXPECT_TRUE(installed.calls.empty());
}

TEST(ApplicationDesktopEntry, AnotherDataFolderKeepsItsFolderInEveryAction) {
    testing::TestDataRoot root;
    const auto folder = root.path() / "applications";
    // The folder lies in the test data root, so the entry's Exec is expected to pass that root via
    // --data-dir, quoted by execArgument, ahead of the action's --shortcut.
    ApplicationDesktopEntry::install({AppShortcut{"Long", "Music", std::nullopt, "music"}}, folder);
    const auto entry = ApplicationDesktopEntry::forThisProcess();
    EXPECT_TRUE(entry.fileName().starts_with("org.quro.client.d")) << entry.fileName();
    std::ifstream in(folder / entry.fileName());
    const std::string contents((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(contents.find("--data-dir " + platform::DesktopEntry::execArgument(root.path().string()) +
                            " --shortcut music\n"),
              std::string::npos)
        << contents;

    // A later launch leaves the installed actions alone.
    ApplicationDesktopEntry::installIfAbsent(folder);
    std::ifstream again(folder / entry.fileName());
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), contents);
}

// The launcher shows the entry with our icon: the entry names it and it lies where the icon
// theme looks for the user's own icons.
TEST(ApplicationDesktopEntry, TheEntryNamesAnIconThatIsInstalledInTheUsersIconTheme) {
    testing::TestDataRoot root;
    const auto folder = root.path() / "share/applications";
    ApplicationDesktopEntry::install({}, folder);
    const auto file = folder / ApplicationDesktopEntry::forThisProcess().fileName();
    // An empty string means the validator had nothing to report.
    EXPECT_EQ(testing::desktopFileComplaints(file), "");
    // Reads the entry with GLib's key-file parser; the icon string is copied into name and freed,
    // with the key file, before name is checked.
    GKeyFile* keys = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr));
    gchar* icon = g_key_file_get_string(keys, "Desktop Entry", "Icon", nullptr);
    const std::string name = icon ? icon : "";
    g_free(icon);
    g_key_file_unref(keys);
    ASSERT_FALSE(name.empty()) << "the entry names no icon";
    // The icon must be an SVG under share/icons/hicolor/scalable/apps beside the applications
    // folder; only an svg tag in it is checked.
    const auto installed = root.path() / "share/icons/hicolor/scalable/apps" / (name + ".svg");
    std::ifstream in(installed);
    const std::string svg((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(svg.find("<svg"), std::string::npos) << installed << " holds no icon";
}

} // namespace
} // namespace quro
