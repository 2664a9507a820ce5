#include "platform/AppIdentity.h"
#include "platform/Log.h"

#include <gtest/gtest.h>

namespace quro::platform {
namespace {

TEST(LogLine, OneEntryPerCallWithSubsystemAndCategory) {
    ScopedLogCapture capture;
    quro::log("Getting response from http://host/quro/System/Info", "ApiClient");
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
    setLogSink(nullptr);
}

TEST(Redaction, SecretsAreMaskedWhereverTheyAppear) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Getting response from https://h/quro/Items?api_key=abc123&UserId=u1",
         "Getting response from https://h/quro/Items?api_key=***&UserId=u1"},
        {"https://h/Videos/1/stream?Static=true&api_key=abc#t=5", "https://h/Videos/1/stream?Static=true&api_key=***#t=5"},
        {"https://h/socket?ApiKey=k1&deviceId=d", "https://h/socket?ApiKey=***&deviceId=d"},
        {"https://h/x?access_token=t0k3n", "https://h/x?access_token=***"},
        {R"(X-Quro-Authorization: Quro UserId="u1", Client="c", Token="s3cret")",
         R"(X-Quro-Authorization: Quro UserId="u1", Client="c", Token="***")"},
        {"X-Quro-Token: s3cret", "X-Quro-Token: ***"},
        {R"({"Servers":[{"AccessToken":"abc","Id":"s1"}],"ConnectAccessToken":"def"})",
         R"({"Servers":[{"AccessToken":"***","Id":"s1"}],"ConnectAccessToken":"***"})"},
        {R"({"AccessToken" : "a\"b"})", R"({"AccessToken" : "***"})"},
        {R"({"Password":"hunter2","Username":"bob"})", R"({"Password":"***","Username":"bob"})"},
        {"push token received pushToken=fcm:APA91b", "push token received pushToken=***"},
        // Text without secrets is left alone, including words that only look like keys.
        {"Tokenizer ready; api is up", "Tokenizer ready; api is up"},
        {"DeviceId 0D8F5E2A-1B7C-4C2F-9E3A-5B6C7D8E9F00", "DeviceId 0D8F5E2A-1B7C-4C2F-9E3A-5B6C7D8E9F00"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(redactSecrets(input), expected);
    }
}

TEST(Redaction, AppliesToEveryLoggedLine) {
    ScopedLogCapture capture;
    quro::log("Getting response from https://h/quro/Items?api_key=abc123", "ApiClient");
    consoleLog(R"({"AccessToken":"abc"})");
    EXPECT_FALSE(capture.sink().contains("abc123"));
    EXPECT_FALSE(capture.sink().contains("\"abc\""));
}

} // namespace
} // namespace quro::platform
