/*
 * Tests that a desktop entry written for the program passes a desktop-file validator, lists its
 * shortcut actions in order and declares a URL scheme handler. It also checks that every Exec
 * line, once read the way GIO reads it, gives back exactly the program path, its fixed arguments
 * and the shortcut id. execArguments does that reading, so the checks cover what a launcher would
 * run rather than the raw text. The fixture's program path and data folder both contain spaces, so
 * quoting is exercised in every test.
 */
#include "platform/DesktopEntry.h"

#include "support/DesktopFileValidate.h"
#include "support/TestDataRoot.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace quro {
namespace {

using platform::DesktopAction;
using platform::DesktopEntry;

/// The arguments GIO runs for one group's Exec line: the string value unescaped, split as GIO
/// splits it, and "%%" made "%".
std::optional<std::vector<std::string>> execArguments(const std::string& contents, const std::string& group) {
    GKeyFile* file = g_key_file_new();
    std::optional<std::vector<std::string>> arguments;
    // A load failure, a missing Exec key or an unparsable command all leave the optional empty, so
    // a test can tell "no usable Exec line" apart from an empty argument list.
    if (g_key_file_load_from_data(file, contents.c_str(), contents.size(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(file, group.c_str(), "Exec", nullptr);
        gchar** argv = nullptr;
        // g_shell_parse_argv splits the already unescaped value with shell-style quoting, so a
        // quote or backslash the writer got wrong shows up here as a different or extra argument.
        if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
            arguments.emplace();
            for (gchar** argument = argv; *argument; ++argument) {
                std::string text = *argument;
                // Each "%%" is reduced to "%" by erasing its first character, and the search
                // resumes one past that spot: "%%%%" finds 0, leaving "%%%", then finds 1, leaving
                // "%%". Field codes such as "%U" are left as they are.
                for (std::size_t at = text.find("%%"); at != std::string::npos; at = text.find("%%", at + 1))
                    text.erase(at, 1);
                arguments->push_back(text);
            }
            g_strfreev(argv);
        }
        // g_free ignores null, so exec is released whether or not the key was found.
        g_free(exec);
    }
    g_key_file_unref(file);
    return arguments;
}

struct DesktopEntryTest : ::testing::Test {
    testing::TestDataRoot root;
    const std::filesystem::path folder = root.path() / "applications";
    // The entry's program path and data folder both hold a space, so every Exec line written from
    // it needs quoting.
    const DesktopEntry entry{"org.quro.client.d0123", "/opt/quro tools/quro", {"--data-dir", "/home/me/My Quro"}};
};

TEST_F(DesktopEntryTest, TheEntryIsValidDeclaresTheLinksAndOffersTheActionsInOrder) {
    // install reports nothing on success. The second shortcut's title holds double quotes, and its
    // id holds a slash and a space.
    ASSERT_FALSE(entry.install(folder, {{"Music", "music"}, {"Resume \"The Film\"", "resume/item 1"}}));
    const auto file = folder / "org.quro.client.d0123.desktop";
    ASSERT_TRUE(std::filesystem::is_regular_file(file));
    // An empty string means the validator had no complaint.
    EXPECT_EQ(testing::desktopFileComplaints(file), "");

    GKeyFile* keys = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr));
    // Actions are named shortcut0, shortcut1 and so on by position in the list given to install,
    // not by title or id.
    gchar** actions = g_key_file_get_string_list(keys, "Desktop Entry", "Actions", nullptr, nullptr);
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(g_strv_length(actions), 2u);
    EXPECT_STREQ(actions[0], "shortcut0");
    EXPECT_STREQ(actions[1], "shortcut1");
    g_strfreev(actions);
    gchar* name = g_key_file_get_string(keys, "Desktop Action shortcut1", "Name", nullptr);
    EXPECT_STREQ(name, "Resume \"The Film\"");
    g_free(name);
    gchar* types = g_key_file_get_string(keys, "Desktop Entry", "MimeType", nullptr);
    EXPECT_STREQ(types, "x-scheme-handler/quro;");
    g_free(types);
    g_key_file_unref(keys);

    std::ifstream in(file);
    const std::string contents((std::istreambuf_iterator<char>(in)), {});
    // The main Exec line ends with the %U field code, while the shortcut's line ends with
    // --shortcut and its id instead.
    EXPECT_EQ(execArguments(contents, "Desktop Entry"),
              (std::vector<std::string>{"/opt/quro tools/quro", "--data-dir", "/home/me/My Quro", "%U"}));
    EXPECT_EQ(execArguments(contents, "Desktop Action shortcut1"),
              (std::vector<std::string>{"/opt/quro tools/quro", "--data-dir", "/home/me/My Quro", "--shortcut",
                                        "resume/item 1"}));
}

TEST_F(DesktopEntryTest, AnyIdReachesTheProgramAsOneUnchangedArgument) {
    // Ids meant to break quoting: an empty one, spaces, both quote kinds, shell expansion and
    // backslashes, a percent sign, desktop-file separators, non-ASCII text, one that looks like an
    // option, and glob and redirection characters.
    const std::vector<std::string> ids = {
        "music", "", "two words", "quote \" and 'single'", "$HOME `id` \\ back\\slash", "100% sure", "a;b=c#d",
        "ünïcödé ✓", "--data-dir=/etc", "*?<>|&()~",
    };
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        // The title carries a backslash so the Name value's escaping is checked too; contents
        // renders the file's text without writing it.
        const auto contents = entry.contents({{"Title \\ " + id, id}});
        EXPECT_EQ(execArguments(contents, "Desktop Action shortcut0"),
                  (std::vector<std::string>{"/opt/quro tools/quro", "--data-dir", "/home/me/My Quro", "--shortcut", id}));
        // Each install rewrites the same file name, and the validator then reads it back.
        ASSERT_FALSE(entry.install(folder, {{"Title \\ " + id, id}}));
        EXPECT_EQ(testing::desktopFileComplaints(folder / entry.fileName()), "");
    }
}

TEST_F(DesktopEntryTest, AnActionThatCannotBeWrittenIsLeftOutAndNoActionsMeansNoActionsKey) {
    // A newline in a title and a tab in an id cannot be written, so only the middle action
    // survives, and it is numbered shortcut0.
    const auto contents = entry.contents({{"Line\nbreak", "a"}, {"Fine", "b"}, {"Tab", "c\td"}});
    EXPECT_EQ(execArguments(contents, "Desktop Action shortcut0").value_or(std::vector<std::string>{}).back(), "b");
    // Neither a second action name nor the dropped title appears anywhere in the text.
    EXPECT_EQ(contents.find("shortcut1"), std::string::npos);
    EXPECT_EQ(contents.find("Line"), std::string::npos);
    // With no actions at all, the Actions key is left out entirely, and that file still validates.
    EXPECT_EQ(entry.contents({}).find("Actions="), std::string::npos);
    ASSERT_FALSE(entry.install(folder, {}));
    EXPECT_EQ(testing::desktopFileComplaints(folder / entry.fileName()), "");
}

} // namespace
} // namespace quro
