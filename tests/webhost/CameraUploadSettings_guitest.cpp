// Camera upload turned on as a person does, in Settings of the real page against the fake media
// server: the signed-in server and a folder of the photo folder are chosen with the mouse, and a
// photo copied into that folder afterwards reaches the server, while Settings shows the upload.
#include "connection/AppSettings.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "support/CameraRollFolder.h"
#include "support/FakeCameraUploads.h"
#include "support/FakeMediaLibrary.h"
#include "support/RealInput.h"
#include "sync/CameraRollUpload.h"
#include "sync/UploadManager.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageHostTest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quro {
namespace {

using platform::MainQueue;

class CameraUploadSettingsTest : public testing::PageHostTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PageHostTest::SetUp());
        std::filesystem::create_directories(photos / "Holiday");
        std::filesystem::create_directories(photos / "Work");
        testing::routeCameraUploads(server, testing::FakeReply(200, testing::cameraUploadHistory({}))
                                                .withContentType("application/json"));
        uploads = UploadManager::make([this]() -> WebViewMessageDelegate* { return host.get(); },
                                      dataRoot.path() / "Library/Caches/CameraUpload");
        cameraRollUpload = [this] { return CameraRollUpload::make({{}, [] { return true; }, uploads, photos, {}}); };
        MyMainViewController::Options options;
        // As the application does: the page's question for photo access is answered by the upload.
        options.authorizePhoto = std::make_shared<ForwardingMessageHandler>([this](const ScriptMessage&) {
            if (auto upload = nativeSync->camerRollUpload())
                upload->authorizePhoto();
        });
        startApplication(std::move(options), {});
    }

    /// Clicks the element `selector` finds with the mouse's left button, at its middle.
    void clickWithMouse(const std::string& selector) {
        const auto place = evaluate("(function(){var n=document.querySelector(" + jsStringLiteral(selector) +
                                    ");n.scrollIntoView({block:'center'});var r=n.getBoundingClientRect();"
                                    "return [r.left+r.width/2,r.top+r.height/2];})()");
        ASSERT_TRUE(place) << selector;
        const auto point = json::parse(*place);
        GtkWidget* view = GTK_WIDGET(host->wkWebView());
        testing::moveMouse(view, point[0].get<double>(), point[1].get<double>());
        testing::clickButton(view, 1, point[0].get<double>(), point[1].get<double>());
    }

    /// The whole log, a message to a line: what led to a failure can lie anywhere in it.
    std::string logText() {
        std::string text;
        for (const auto& message : logs.sink().messages())
            text += "\n" + message;
        return text;
    }

    platform::ScopedLogCapture logs;
    testing::FakeQuroServer server;
    testing::FakeMediaLibrary library{server};
    std::filesystem::path photos = dataRoot.path() / "Pictures";
    std::shared_ptr<UploadManager> uploads;
};

TEST_F(CameraUploadSettingsTest, AServerAndAFolderChosenInSettingsGetAPhotoCopiedIntoThatFolder) {
    addServerAndSignIn(server.baseUrl(), library.options().password);
    ASSERT_TRUE(goTo("#/settings", "document.querySelectorAll('#cameraUploadFolders .camera-folder').length === 4"))
        << "the photo folder's albums, the whole library and the hidden album are offered";
    EXPECT_EQ(text("#cameraUploadStatus"), "\"Off: no server is chosen.\"");
    const std::string holiday = "#cameraUploadFolders input[data-id='Holiday']";
    clickWithMouse("#cameraUploadServers .camera-server");
    ASSERT_TRUE(waitFor("document.querySelector('#cameraUploadServers .camera-server').checked"));
    clickWithMouse(holiday);
    ASSERT_TRUE(MainQueue::runUntil(
        [&] {
            return AppSettings().cameraUploadServers() == std::vector<std::string>{library.options().serverId} &&
                   AppSettings().cameraUploadFolders() == std::vector<std::string>{"Holiday"};
        },
        kTimeout))
        << "the choice did not reach the native settings: "
        << evaluate("JSON.stringify([document.querySelector('#cameraUploadServers .camera-server').checked,"
                    "document.querySelector(" + jsStringLiteral(holiday) + ").checked, localStorage.getItem('quro.settings')])")
               .value_or("");
    EXPECT_EQ(evaluate("document.querySelector(" + jsStringLiteral(holiday) + ").checked"), "true");
    ASSERT_TRUE(MainQueue::runUntil([&] { return logs.sink().contains("Photo access status: GRANTED"); }, kTimeout));
    // The pass the choice started has asked the server what it holds: the folder is watched now.
    ASSERT_TRUE(MainQueue::runUntil([&] { return testing::historyRequestsReceived(server) >= 1; }, kTimeout));

    const std::string photo = testing::jpegWithExifDate("2024:05:01 12:00:00", 2000);
    testing::writeAsset(photos / "Work" / "IMG_0099.JPG", "not chosen");
    testing::writeAsset(photos / "Holiday" / "IMG_0100.JPG", photo);
    ASSERT_TRUE(MainQueue::runUntil([&] { return !testing::cameraUploadsReceived(server).empty(); }, kTimeout))
        << "the copied photo did not reach the server";
    ASSERT_TRUE(waitFor("document.getElementById('cameraUploadStatus').textContent === 'Sent 1 of 1 (100 %)'"))
        << text("#cameraUploadStatus") << " at " << evaluate("location.hash").value_or("?") << "; the log: "
        << logText();
    const auto received = testing::cameraUploadsReceived(server);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].query.at("Name"), "IMG_0100.JPG");
    EXPECT_TRUE(received[0].body == photo) << "the server did not receive the photo as it is";
}

// An album's name may hold any text, the "||" that once joined the chosen folders too: choosing
// "Trip||Private" chooses that album alone, and folders chosen in the earlier form stay chosen.
TEST_F(CameraUploadSettingsTest, AnAlbumNamedWithTheOldSeparatorIsChosenAloneAndAnEarlierChoiceStays) {
    std::filesystem::create_directories(photos / "Trip||Private");
    std::filesystem::create_directories(photos / "Private");
    AppSettings().setValue("cameraUploadFolders", "Holiday||Work");
    ASSERT_TRUE(evaluate("(function(){var v=JSON.parse(localStorage.getItem('quro.settings')||'{}');"
                         "v.cameraUploadFolders='Holiday||Work';localStorage.setItem('quro.settings',JSON.stringify(v));"
                         "return true;})()"));
    ASSERT_TRUE(goTo("#/settings", "document.querySelectorAll('#cameraUploadFolders .camera-folder').length === 6"));
    const auto checked = [&](const std::string& id) {
        return evaluate("document.querySelector(" + jsStringLiteral("#cameraUploadFolders input[data-id='" + id + "']") +
                        ").checked");
    };
    EXPECT_EQ(checked("Holiday"), "true");
    EXPECT_EQ(checked("Work"), "true");
    EXPECT_EQ(checked("Trip||Private"), "false");
    EXPECT_EQ(checked("Private"), "false");

    // Chosen by the page's own click: what is under test is the choice stored, which the mouse,
    // when the loaded machine drops its synthetic click now and then, leaves untold.
    click("#cameraUploadFolders input[data-id='Trip||Private']");
    const std::vector<std::string> chosen{"Holiday", "Work", "Trip||Private"};
    ASSERT_TRUE(MainQueue::runUntil([&] { return AppSettings().cameraUploadFolders().size() == 3; }, kTimeout))
        << AppSettings().text("cameraUploadFolders").value_or("(none)");
    EXPECT_EQ(AppSettings().cameraUploadFolders(), chosen) << AppSettings().text("cameraUploadFolders").value_or("");
    EXPECT_EQ(checked("Private"), "false");
}

} // namespace
} // namespace quro
