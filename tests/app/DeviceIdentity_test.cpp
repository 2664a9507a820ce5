// Two data folders of one account are two devices to a server: each presents a device id of its
// own, so that the sync jobs made for one are never downloaded by the other. The default folder
// keeps the id the account always had. Read from what the application itself reports
// (`quro --check`), with the keychain in each folder's file as where no Secret Service answers.
#include "platform/MachineIdentity.h"

#include "support/TestDataRoot.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

/// The device id `quro --check` reports with the home `home` (its default data folder below it)
/// and `arguments`; none when it did not run or reported none.
std::optional<std::string> reportedDeviceId(const fs::path& home, const std::vector<std::string>& arguments) {
    const char* chosen = g_getenv("QURO_TEST_APP");
    const std::string binary = chosen && *chosen ? chosen : QURO_BINARY;
    std::vector<const char*> argv{binary.c_str(), "--check"};
    for (const auto& argument : arguments)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    gchar** environment = g_get_environ();
    environment = g_environ_setenv(environment, "HOME", home.c_str(), TRUE);
    environment = g_environ_setenv(environment, "XDG_DATA_HOME", (home / "share").c_str(), TRUE);
    environment = g_environ_unsetenv(environment, "DBUS_SESSION_BUS_ADDRESS");
    gchar* standardOutput = nullptr;
    gint status = 0;
    const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), environment, G_SPAWN_STDERR_TO_DEV_NULL,
                                  nullptr, nullptr, &standardOutput, nullptr, &status, nullptr);
    g_strfreev(environment);
    const std::string text = standardOutput ? standardOutput : "";
    g_free(standardOutput);
    if (!ran || !g_spawn_check_wait_status(status, nullptr))
        return std::nullopt;
    const std::string label = "device id";
    const auto at = text.find(label);
    if (at == std::string::npos)
        return std::nullopt;
    const auto start = text.find_first_not_of(' ', at + label.size());
    const auto end = text.find('\n', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(DeviceIdentityTest, EachDataFolderIsADeviceOfItsOwnAndTheDefaultOneKeepsItsId) {
    quro::testing::TestDataRoot home;
    const auto second = (home.path() / "second").string();
    const auto third = (home.path() / "third").string();

    const auto defaultId = reportedDeviceId(home.path(), {});
    ASSERT_TRUE(defaultId);
    if (const auto accountId = quro::platform::vendorIdentifier()) {
        EXPECT_EQ(*defaultId, *accountId) << "the default folder's id changed";
    }
    const auto secondId = reportedDeviceId(home.path(), {"--data-dir", second});
    const auto thirdId = reportedDeviceId(home.path(), {"--data-dir", third});
    ASSERT_TRUE(secondId);
    ASSERT_TRUE(thirdId);
    EXPECT_EQ(std::set<std::string>({*defaultId, *secondId, *thirdId}).size(), 3u)
        << *defaultId << " " << *secondId << " " << *thirdId;

    struct Again {
        const char* name;
        std::vector<std::string> arguments;
        std::string expected;
    };
    const Again again[] = {
        {"the default folder named by its path", {"--data-dir", (home.path() / "share/quro").string()}, *defaultId},
        {"the second folder started again", {"--data-dir", second}, *secondId},
        {"the second folder by another spelling of its path", {"--data-dir", second + "/../second/"}, *secondId},
    };
    for (const auto& start : again) {
        SCOPED_TRACE(start.name);
        EXPECT_EQ(reportedDeviceId(home.path(), start.arguments), start.expected);
    }

    // Derived from the machine, not drawn: the second folder's files gone, its id comes back.
    if (!quro::platform::vendorIdentifier())
        GTEST_SKIP() << "no machine id on this machine";
    fs::remove_all(second);
    EXPECT_EQ(reportedDeviceId(home.path(), {"--data-dir", second}), secondId);
}

} // namespace
