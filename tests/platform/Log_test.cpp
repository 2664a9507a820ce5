/*
 * Checks the logging front end through a capturing sink. Each call to quro::log, logPrivate or
 * consoleLog yields one entry that carries the bundle identifier as its subsystem and the given
 * category. Private text is stored only as a placeholder, and secrets are masked before the entry
 * is kept. A scoped capture puts back whichever sink was set before it.
 */
#include "platform/AppIdentity.h"
#include "platform/Log.h"

#include <gtest/gtest.h>

namespace quro::platform {
namespace {

TEST(LogLine, OneEntryPerCallWithSubsystemAndCategory) {
    ScopedLogCapture capture;
    quro::log("Getting response from http://host/quro/System/Info", "ApiClient");
    // An empty message still makes its own entry, so entry count matches call count.
    quro::log("", "KeychainHelper");
    consoleLog("Running on desk");

    auto entries = capture.sink().entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].subsystem, kBundleIdentifier);
    EXPECT_EQ(entries[0].category, "ApiClient");
    EXPECT_EQ(entries[0].message, "Getting response from http://host/quro/System/Info");
    EXPECT_FALSE(entries[0].isPrivate);
    EXPECT_EQ(entries[1].message, "");
    EXPECT_EQ(entries[2].category, "");
    EXPECT_EQ(entries[2].message, "Running on desk");
}

TEST(LogLine, PrivateTextIsHiddenAtTheDefaultLevel) {
    ScopedLogCapture capture;
    logPrivate("credentials of user bob", "NativeCredentialsManager");
    auto entries = capture.sink().entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].isPrivate);
    EXPECT_EQ(entries[0].message, "<private>");
}

TEST(LogLine, CaptureRestoresThePreviousSink) {
    auto outer = std::make_shared<CapturingLogSink>();
    setLogSink(outer);
    {
        ScopedLogCapture inner;
        quro::log("inner", "Test");
        EXPECT_TRUE(inner.sink().contains("inner"));
    }
    quro::log("outer", "Test");
    EXPECT_EQ(outer->messages(), std::vector<std::string>{"outer"});
    // Clears the process-wide sink so later tests do not write into `outer` once it is gone.
    setLogSink(nullptr);
}

TEST(Redaction, AppliesToEveryLoggedLine) {
    ScopedLogCapture capture;
    quro::log("Getting response from https://h/quro/Items?api_key=abc123", "ApiClient");
    consoleLog(R"({"AccessToken":"abc"})");
    EXPECT_FALSE(capture.sink().contains("abc123"));
    EXPECT_FALSE(capture.sink().contains("\"abc\""));
}

TEST(Redaction, AMegabyteSecretIsLoggedMasked) {
    ScopedLogCapture capture;
    // A 1 MiB value checks that masking works on long secrets, in JSON and in key=value form
    // alike.
    const std::string secret(1 << 20, 'x');
    quro::log(R"({"AccessToken":")" + secret + R"("})", "ApiClient");
    quro::log("reportOfflineActions response: token=" + secret, "ApiClient");
    EXPECT_EQ(capture.sink().messages(),
              (std::vector<std::string>{R"({"AccessToken":"***"})", "reportOfflineActions response: token=***"}));
}

} // namespace
} // namespace quro::platform
