/*
 * Checks the handlers behind the page's fileSystem and appSettings messages, and the bridge
 * helpers that parse and encode message values. The file system tests build a documents folder, a
 * file and a link outside it under a test data root, post one message at a time, and compare the
 * single script the handler sends back to the page. The settings tests post bodies to the handler
 * and read the shared SettingsStore, or the recorded scripts, to see what was stored, removed,
 * refused by a full disk or read back. The helper tests list values with their expected encoding,
 * lookup result or flag.
 */
#include "webhost/AppSettingsMessageHandler.h"
#include "webhost/BridgeHelpers.h"
#include "webhost/FileSystemMessageHandler.h"
#include "webhost/JsLiteral.h"

#include "platform/DataRoot.h"
#include "platform/SettingsStore.h"
#include "support/PrivateTmpfs.h"
#include "support/RecordingPage.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <filesystem>
#include <fstream>

namespace quro {
namespace {

using testing::RecordingPage;

class FileSystemMessages : public ::testing::Test {
protected:
    // Lays out a file, a folder, a file outside documents, and a link inside documents pointing at
    // that outside file, so the cases can check paths that lead out either through "../" or
    // through a link.
    void SetUp() override {
        const auto documents = platform::DataRoot::documents();
        std::filesystem::create_directories(documents / "folder");
        std::ofstream(documents / "three.bin") << "abc";
        std::filesystem::create_directories(root.path() / "outside");
        std::ofstream(root.path() / "outside" / "secret") << "12345";
        std::filesystem::create_symlink(root.path() / "outside" / "secret", documents / "link-out");
    }

    /// The one script the message brought, or "" when it brought none.
    std::string post(const json::Value& body, const std::string& name = "fileSystem") {
        // Clears the recording so only this message's scripts count; each message may bring at
        // most one.
        page.clear();
        handler.userContentController({name, body, "http://localhost:12344/index.html"});
        EXPECT_LE(page.scripts().size(), 1u);
        return page.scripts().empty() ? "" : page.scripts().front();
    }

    testing::TestDataRoot root;
    RecordingPage page;
    // The page is declared before the handler, so it is already built when the handler is given
    // it.
    FileSystemMessageHandler handler{page};
};

TEST_F(FileSystemMessages, AnswerWhatTheyFoundUnderDocumentsOnly) {
    struct Case {
        const char* command;
        const char* path;
        const char* script;
    };
    // fileExists is true only for the regular file: a folder, a missing name and a "../" path all
    // answer false and echo the path. fileSize answers null for a folder and for the link that
    // leads out. createDirectory makes nested folders but answers null below a file or outside
    // documents. deleteFile and rename answer no script.
    const std::vector<Case> cases = {
        {"fileExists", "three.bin", R"(if(window.fileExistsResult){window.fileExistsResult({"exists":true,"path":"three.bin"});})"},
        {"fileExists", "folder", R"(if(window.fileExistsResult){window.fileExistsResult({"exists":false,"path":"folder"});})"},
        {"fileExists", "missing", R"(if(window.fileExistsResult){window.fileExistsResult({"exists":false,"path":"missing"});})"},
        {"fileExists", "../outside/secret",
         R"(if(window.fileExistsResult){window.fileExistsResult({"exists":false,"path":"../outside/secret"});})"},
        {"fileSize", "three.bin", R"(if(window.fileSizeResult){window.fileSizeResult({"path":"three.bin","size":3});})"},
        {"fileSize", "folder", "if(window.fileSizeResult){window.fileSizeResult(null);}"},
        {"fileSize", "link-out", "if(window.fileSizeResult){window.fileSizeResult(null);}"},
        {"createDirectory", "new/nested",
         R"(if(window.createDirectoryResult){window.createDirectoryResult({"path":"new/nested"});})"},
        {"createDirectory", "three.bin/below", "if(window.createDirectoryResult){window.createDirectoryResult(null);}"},
        {"createDirectory", "../escaped", "if(window.createDirectoryResult){window.createDirectoryResult(null);}"},
        {"deleteFile", "three.bin", ""},
        {"rename", "folder", ""},
    };
    // The cases run in order, so deleteFile removes three.bin only after the earlier cases have
    // read it.
    for (const auto& c : cases)
        EXPECT_EQ(post({{"command", c.command}, {"path", c.path}}), c.script) << c.command << " " << c.path;

    const auto documents = platform::DataRoot::documents();
    EXPECT_TRUE(std::filesystem::is_directory(documents / "new" / "nested"));
    EXPECT_FALSE(std::filesystem::exists(documents / "three.bin"));
    // "../escaped" would land directly under root.path(), where documents sits, and no folder was
    // made there.
    EXPECT_FALSE(std::filesystem::exists(root.path() / "escaped"));
    EXPECT_TRUE(std::filesystem::exists(root.path() / "outside" / "secret"));
}

TEST_F(FileSystemMessages, APathWithQuotesReachesThePageAsOneValue) {
    // The path holds an apostrophe, double quotes, a closing script tag, U+2028 and a statement
    // after a parenthesis.
    const std::string path = "it's \"x\"</script>\u2028);alert(1);//.txt";
    const auto script = post({{"command", "fileExists"}, {"path", path}});

    // Runs the answer in a fresh JavaScriptCore context whose global object serves as `window`.
    // Each value that jsc_context_evaluate returns is a new reference and is released.
    JSCContext* context = jsc_context_new();
    g_object_unref(jsc_context_evaluate(
        context, "var window = this; var got = null; window.fileExistsResult = function (r) { got = r.path; };", -1));
    g_object_unref(jsc_context_evaluate(context, script.c_str(), -1));
    JSCValue* got = jsc_context_evaluate(context, "got", -1);
    gchar* text = jsc_value_to_string(got);
    // The callback received the whole path as one unchanged string.
    EXPECT_EQ(text, path);
    g_free(text);
    g_object_unref(got);
    g_object_unref(context);
}

TEST_F(FileSystemMessages, MalformedBodiesAndOtherNamesAreIgnored) {
    // None of these bodies answers: a null body, an array, a missing path, a null path, a number
    // as path, and a null command.
    const std::vector<json::Value> bodies = {
        nullptr,
        json::Value::array({"fileExists", "three.bin"}),
        {{"command", "fileExists"}},
        {{"command", "fileExists"}, {"path", nullptr}},
        {{"command", "fileExists"}, {"path", 3}},
        {{"command", nullptr}, {"path", "three.bin"}},
    };
    for (const auto& body : bodies)
        EXPECT_EQ(post(body), "") << body.dump();
    // A well-formed body under another message name is not handled by this handler.
    EXPECT_EQ(post({{"command", "fileExists"}, {"path", "three.bin"}}, "deviceInfo"), "");
}

// A text value is stored, the empty text included; a number, null or a missing value removes the
// key.
TEST(AppSettingsMessages, SetATextValueAndRemoveOnAnythingElse) {
    testing::TestDataRoot root;
    auto& store = platform::SettingsStore::standard();
    AppSettingsMessageHandler handler;
    const auto post = [&](const json::Value& body, const std::string& name = "appSettings") {
        handler.userContentController({name, body, "http://localhost:12344/index.html"});
    };
    struct Case {
        const char* name;
        json::Value body;
        std::optional<std::string> stored;
    };
    const std::vector<Case> cases = {
        {"a text is stored", {{"key", "k"}, {"value", "on"}}, "on"},
        {"a number removes", {{"key", "k"}, {"value", 1}}, std::nullopt},
        {"a text again", {{"key", "k"}, {"value", ""}}, ""},
        {"null removes", {{"key", "k"}, {"value", nullptr}}, std::nullopt},
        {"a text again", {{"key", "k"}, {"value", "again"}}, "again"},
        {"a missing value removes", {{"key", "k"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        post(c.body);
        EXPECT_EQ(store.string("k"), c.stored) << c.name;
    }

    // Once "kept" is stored, a non-text key, a missing key, an array body and a message of another
    // name all leave it unchanged.
    post({{"key", "k"}, {"value", "kept"}});
    post({{"key", 5}, {"value", "x"}});
    post({{"value", "x"}});
    post(json::Value::array({"k"}));
    post({{"key", "k"}, {"value", "other"}}, "fileSystem");
    EXPECT_EQ(store.string("k"), "kept");
}

TEST(AppSettingsMessages, AChangeTheDiskCannotTakeIsToldToThePage) {
    testing::TestDataRoot root;
    // A private file system sized 64 << 10 = 65536 bytes lets the ballast below fill the space
    // under root.path(); the test is skipped where one cannot be mounted.
    const testing::PrivateTmpfs disk(root.path(), 64 << 10);
    if (!disk.mounted())
        GTEST_SKIP() << "no small file system can be mounted here: " << disk.why();
    RecordingPage page;
    AppSettingsMessageHandler handler(&page);
    const auto post = [&](const json::Value& body) {
        page.clear();
        handler.userContentController({"appSettings", body, "http://localhost:12344/index.html"});
        return page.scripts();
    };
    // While space is left, a write answers nothing.
    EXPECT_EQ(post({{"key", "skipBackLength"}, {"value", "5000"}}), std::vector<std::string>{});
    {
        std::ofstream ballast(root.path() / "ballast", std::ios::binary);
        const std::string block(4096, 'x');
        // Writes 4096-byte blocks until a write or flush fails, which leaves the file system full.
        while (ballast.write(block.data(), static_cast<std::streamsize>(block.size())) && ballast.flush()) {
        }
    }
    // Said in the desktop's language, as the person reads it.
    const std::vector<std::string> notSaved{"if(window.AppHost){window.AppHost.onAppSettingsNotSaved(\"syncOnlyOnWifi\", " +
                                            jsStringLiteral(std::make_error_code(std::errc::no_space_on_device).message()) + ");}"};
    EXPECT_EQ(post({{"key", "syncOnlyOnWifi"}, {"value", "false"}}), notSaved);
    // The store still reads the new value, even though saving it failed.
    EXPECT_EQ(platform::SettingsStore::standard().string("syncOnlyOnWifi"), "false");
    EXPECT_EQ(post({{"key", "syncOnlyOnWifi"}}), notSaved) << "a removal the disk cannot take";
}

// A read answers only stored texts for the keys the page owns. The boolean syncOnlyOnWifi is left
// out, and so are deviceId and lastServedPort. The three that remain are expected in the order
// shown.
TEST(AppSettingsMessages, AReadAnswersThePagesOwnSettingsOnlyAndStoredTextsOnly) {
    testing::TestDataRoot root;
    auto& store = platform::SettingsStore::standard();
    store.set("skipForwardLength", std::string("30000"));
    store.set("pageDownloadServers", std::string(R"([{"Id":"s1","Name":"Den"}])"));
    store.set("cameraUploadFolders", std::string("Holiday||/library"));
    store.set("syncOnlyOnWifi", json::Value(true)); // not a text: left out
    store.set("deviceId", std::string("kept-from-the-page"));
    store.set("lastServedPort", std::string("12345"));
    RecordingPage page;
    AppSettingsMessageHandler handler(&page);
    const auto post = [&](const json::Value& body) {
        page.clear();
        handler.userContentController({"appSettings", body, "http://localhost:12344/index.html"});
        return page.scripts();
    };
    EXPECT_EQ(post({{"command", "read"}}),
              std::vector<std::string>{
                  R"(if(window.AppHost){window.AppHost.onAppSettings({"cameraUploadFolders":"Holiday||/library","pageDownloadServers":"[{\"Id\":\"s1\",\"Name\":\"Den\"}]","skipForwardLength":"30000"});})"});
    // Other bodies answer nothing; a "key" beside the command is a write, as before.
    for (const auto& body : {json::Value{{"command", "list"}}, json::Value{{"command", 1}},
                             json::Value{{"command", "read"}, {"key", "skipBackLength"}, {"value", "5000"}}})
        EXPECT_EQ(post(body), std::vector<std::string>{}) << body.dump();
    // A read that carries a key was taken as a write.
    EXPECT_EQ(store.string("skipBackLength"), "5000");
    // A handler made without a page also accepts a read, with no page to answer.
    AppSettingsMessageHandler withoutPage;
    withoutPage.userContentController({"appSettings", {{"command", "read"}}, "http://localhost:12344/index.html"});
}

// Spaces and non-ASCII characters are percent-encoded, the latter as their UTF-8 bytes, so é
// becomes %C3%A9. An existing %20 and the query marks are kept. After the first #, each later #
// becomes %23. The listed punctuation is encoded, and an empty text stays empty.
TEST(BridgeHelpers, URLEncodedStringKeepsTheFirstFragmentMarkOnly) {
    struct Case {
        const char* text;
        const char* encoded;
    };
    const std::vector<Case> cases = {
        {"http://host/a b", "http://host/a%20b"},
        {"http://host/a%20b", "http://host/a%20b"},
        {"http://host/p#one#two#three", "http://host/p#one%23two%23three"},
        {"http://host/?q=a&b=c;d", "http://host/?q=a&b=c;d"},
        {"x<y>\"{|}\\^`[]", "x%3Cy%3E%22%7B%7C%7D%5C%5E%60%5B%5D"},
        {"caf\u00e9", "caf%C3%A9"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(URLEncodedString(c.text), c.encoded) << c.text;
}

// Returns a pointer to the value under the key. A value of 0 counts as present; JSON null, a
// missing key and a body that is not an object give a null pointer.
TEST(BridgeHelpers, SafeObjectForKeyTreatsNullAsMissing) {
    const json::Value body = {{"present", "x"}, {"null", nullptr}, {"zero", 0}};
    ASSERT_NE(safeObjectForKey(body, "present"), nullptr);
    EXPECT_EQ(*safeObjectForKey(body, "present"), "x");
    EXPECT_EQ(*safeObjectForKey(body, "zero"), 0);
    EXPECT_EQ(safeObjectForKey(body, "null"), nullptr);
    EXPECT_EQ(safeObjectForKey(body, "missing"), nullptr);
    EXPECT_EQ(safeObjectForKey(json::Value::array({1}), "present"), nullptr);
}

// A flag is boolean true or any non-zero number, including negatives, fractions and the unsigned 1
// << 63. Texts, even "true" or "1", arrays, objects, zero, 0.0 and a null pointer all give false.
TEST(BridgeHelpers, AFlagIsATrueBooleanOrANonZeroNumber) {
    struct Case {
        json::Value value;
        bool flag;
    };
    const std::vector<Case> cases = {
        {true, true},      {false, false},         {1, true},          {-1, true},
        {0, false},        {2.5, true},            {0.0, false},       {std::uint64_t{1} << 63, true},
        {"true", false},   {"1", false},           {json::Value::array({1}), false},
        {json::Value::object(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(flagValue(&c.value), c.flag);
    }
    EXPECT_FALSE(flagValue(nullptr));
}

} // namespace
} // namespace quro
