/*
 * Checks, without a bus, how ApplicationInstance::applicationId turns a data folder into an
 * application id. Each case names a folder and the folder it must count as after a trailing slash,
 * ".." steps or a symbolic link. The id must be valid for GApplication and equal to its twin's. It
 * must be "org.quro.client" exactly when the twin is the default folder given as the second
 * argument.
 */
#include "webhost/ApplicationInstance.h"

#include "support/TestDataRoot.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace quro {
namespace {

namespace fs = std::filesystem;

TEST(ApplicationInstance, EachDataFolderHasItsOwnIdAndTheDefaultOneKeepsTheBundleIdentifier) {
    testing::TestDataRoot root;
    const fs::path home = root.path() / "share" / "quro";
    const fs::path other = root.path() / "other";
    fs::create_directories(home);
    fs::create_directories(other);
    // The link leads to `other`, so a folder reached through it must share other's id.
    fs::create_symlink(other, root.path() / "link");

    struct Case {
        const char* name;
        fs::path folder;
        fs::path sameAs;
    };
    const std::vector<Case> cases = {
        {"the default folder", home, home},
        {"the default folder with a trailing slash", home.string() + "/", home},
        {"the default folder through ..", root.path() / "share" / ".." / "share" / "quro", home},
        {"another folder", other, other},
        {"another folder through a link", root.path() / "link", other},
        {"a folder not made yet", root.path() / "later", root.path() / "later"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = ApplicationInstance::applicationId(c.folder, home);
        EXPECT_TRUE(g_application_id_is_valid(id.c_str())) << id;
        EXPECT_EQ(id, ApplicationInstance::applicationId(c.sameAs, home));
        EXPECT_EQ(id == "org.quro.client", c.sameAs == home) << id;
    }
    // Two folders that are not the default one, one of them not yet made, still get ids of their
    // own.
    EXPECT_NE(ApplicationInstance::applicationId(other, home),
              ApplicationInstance::applicationId(root.path() / "later", home));
}

} // namespace
} // namespace quro
