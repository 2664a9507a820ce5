/*
 * Checks DeviceInfoMessageHandler, which answers "deviceInfo" script messages by handing the page
 * a script that passes the requested value to a resolver on window.AppHost. Each script the
 * handler produces is run in a new JavaScriptCore context whose stub AppHost records which
 * resolver got which value. The tests therefore check what the page would really see, not just the
 * script text, and that unknown or malformed messages produce no script at all.
 */
#include "webhost/DeviceInfoMessageHandler.h"

#include "platform/AppIdentity.h"
#include "platform/DataRoot.h"
#include "platform/Keychain.h"
#include "platform/KeychainFile.h"
#include "platform/Log.h"
#include "support/RecordingPage.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>
#include <vector>

namespace quro {
namespace {

using testing::RecordingPage;

/// Runs `script` against a page whose AppHost records what it was given.
std::string runInPage(const std::string& script) {
    // The stub makes window the global object, and each resolver overwrites got. Only the last
    // resolver call is reported, and a script that calls none leaves got as the empty string.
    JSCContext* context = jsc_context_new();
    const std::string page =
        "var got = '';"
        "window = this;"
        "window.AppHost = {init: {resolveAppVersion: function(v){got = 'version:' + v;},"
        " resolveDeviceId: function(v){got = 'id:' + v;}, resolveDeviceName: function(v){got = 'name:' + v;},"
        " resolveAppName: function(v){got = 'app:' + v;},"
        " resolveAppDisplayName: function(v){got = 'shown:' + v;}}, resolveFcmToken: function(v){got = 'token:' + v;}};";
    // Evaluation results are released at once. Only got is read back, and it is copied into a
    // std::string before the GLib string is freed.
    g_object_unref(jsc_context_evaluate(context, page.c_str(), -1));
    g_object_unref(jsc_context_evaluate(context, script.c_str(), -1));
    JSCValue* got = jsc_context_evaluate(context, "got", -1);
    gchar* text = jsc_value_to_string(got);
    std::string result = text;
    g_free(text);
    g_object_unref(got);
    g_object_unref(context);
    return result;
}

class DeviceInfoMessageHandlerTest : public ::testing::Test {
protected:
    // The fixture's keychain is installed as the shared one for the test's lifetime and reset to
    // null in the destructor, so it does not outlive the fixture.
    DeviceInfoMessageHandlerTest() { platform::Keychain::setShared(keychain_); }
    ~DeviceInfoMessageHandlerTest() override { platform::Keychain::setShared(nullptr); }

    void send(json::Value body, std::string name = "deviceInfo") {
        handler.userContentController(ScriptMessage{std::move(name), std::move(body), "http://localhost:12344/"});
    }

    // dataRoot_ is declared before keychain_, so it already exists when DataRoot::keychainFile()
    // is evaluated. handler is declared last because it is built from page and deviceInfo.
    testing::TestDataRoot dataRoot_;
    platform::ScopedLogCapture capture_;
    std::shared_ptr<platform::KeychainFile> keychain_ =
        std::make_shared<platform::KeychainFile>(platform::DataRoot::keychainFile());
    RecordingPage page;
    // The device-id provider always returns this value, so getDeviceId must resolve exactly this
    // text.
    DeviceInfoManager deviceInfo{[] { return std::optional<std::string>("0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3"); }};
    DeviceInfoMessageHandler handler{page, deviceInfo};
};

TEST_F(DeviceInfoMessageHandlerTest, EachCommandResolvesItsValueInThePage) {
    struct Case {
        const char* command;
        std::string seen;
    };
    const Case cases[] = {
        {"getAppVersion", "version:" + std::string(platform::kAppVersion)},
        {"getDeviceId", "id:0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3"},
        {"getDeviceName", "name:" + DeviceInfoManager().getDeviceName()},
        {"getAppName", "app:Quro for iOS"},
        {"getAppDisplayName", "shown:Quro for Linux"},
        {"getFcmToken", "token:"},
    };
    for (const auto& sample : cases) {
        page.clear();
        send({{"command", sample.command}});
        ASSERT_EQ(page.scripts().size(), 1u) << sample.command;
        // rfind at position 0 is a prefix test: every answer must start by checking that
        // window.AppHost exists.
        EXPECT_EQ(page.scripts()[0].rfind("if(window.AppHost", 0), 0u) << page.scripts()[0];
        EXPECT_EQ(runInPage(page.scripts()[0]), sample.seen) << page.scripts()[0];
    }
}

TEST_F(DeviceInfoMessageHandlerTest, OtherCommandsNamesAndBodiesAreIgnored) {
    // None of these may produce a script: an unknown command, a non-string command, a body that is
    // not an object, a null body, and a correct body sent under another message name.
    send({{"command", "getSomethingElse"}});
    send({{"command", 1}});
    send(json::Value::array({"getAppVersion"}));
    send(nullptr);
    send({{"command", "getAppVersion"}}, "fileSystem");
    EXPECT_TRUE(page.scripts().empty());
}

} // namespace
} // namespace quro
