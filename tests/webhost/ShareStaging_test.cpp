#include "webhost/ShareStaging.h"
#include "webhost/SocialSharingHandler.h"

#include "platform/DataRoot.h"
#include "platform/MainQueue.h"
#include "support/FakeQuroServer.h"
#include "support/OversizedBody.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace quro {
namespace {

using platform::DataRoot;
namespace fs = std::filesystem;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
// The same bytes as base64.
const std::string kPngBase64 = "iVBORw0KGgpwaXhlbHM=";

// Creates missing parent folders first so fixtures can place files at any depth; binary mode keeps
// the bytes as given.
void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Reads the whole file as bytes; a file that can't be opened yields an empty string.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// DATA/ with Documents/report.txt, Library/Caches/cover.png, www/img/logo.png; outside it
// DATA/../outside.txt and Documents/escape -> that outside file.
struct StagingFixture {
    testing::TestDataRoot root;
    testing::FakeQuroServer server;
    fs::path www = root.path() / "www";
    // Lies in the root's parent, outside the data root, and carries the root's folder name so each
    // fixture gets its own file; the destructor removes it.
    fs::path outside = root.path().parent_path() / ("outside-" + root.path().filename().string() + ".txt");
    ShareStaging staging{ShareStaging::applicationFolders(www),
                         platform::HttpSession::make(platform::HttpSessionConfiguration{})};

    StagingFixture() {
        write(DataRoot::documents() / "report.txt", "report");
        write(DataRoot::caches() / "cover.png", kPng);
        write(www / "img" / "logo.png", kPng);
        write(outside, "secret");
        // The link's own path is inside Documents but it resolves outside the root; the refusal
        // test expects it refused both as a full path and as "escape".
        fs::create_symlink(outside, DataRoot::documents() / "escape");
        // Lies in the data root itself, outside the application folders; refused below both
        // directly and through www/..
        write(DataRoot::path() / "settings.json", "{}");
        server.route("GET", "/Items/1/Images/Primary", testing::FakeReply(200, kPng).withContentType("image/png"));
        server.route("GET", "/files/notes.txt", testing::FakeReply(200, "notes").withContentType("text/plain"));
        // A 404 reply, for checking that a failed download yields no file.
        server.route("GET", "/files/missing.txt", testing::FakeReply(404, "gone").withContentType("text/plain"));
    }
    ~StagingFixture() { fs::remove(outside); }
};

TEST(ShareStaging, EachKindOfFileIsFoundOrStagedInsideTmpAndCleanedUp) {
    StagingFixture fixture;
    // The two identical data URIs show that a second staged file with a taken name gets a numbered
    // one, file.png then file-2.png. The remote image is named from its URL path without the
    // query, giving Primary. The last four lie in allowed folders and are used in place, and the
    // bare report.txt is found in Documents.
    const struct {
        std::string text;
        std::string content;
        bool image;
        bool staged;
        std::string name;
    } cases[] = {
        {"data:image/png;base64," + kPngBase64, kPng, true, true, "file.png"},
        {"data:image/png;base64," + kPngBase64, kPng, true, true, "file-2.png"},
        {fixture.server.baseUrl() + "/Items/1/Images/Primary?maxWidth=300", kPng, true, true, "Primary"},
        {fixture.server.baseUrl() + "/files/notes.txt", "notes", false, true, "notes.txt"},
        {"www/img/logo.png", kPng, true, false, "logo.png"},
        {"file://" + (DataRoot::documents() / "report.txt").string(), "report", false, false, "report.txt"},
        {(DataRoot::caches() / "cover.png").string(), kPng, true, false, "cover.png"},
        {"report.txt", "report", false, false, "report.txt"},
    };
    std::vector<fs::path> staged;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto file = fixture.staging.getFile(c.text);
        ASSERT_TRUE(file);
        EXPECT_EQ(read(file->path), c.content);
        EXPECT_EQ(file->isImage, c.image);
        EXPECT_EQ(file->staged, c.staged);
        EXPECT_EQ(file->path.filename(), c.name);
        // Only staged files must lie in the staging folder, and that folder must sit directly in
        // DataRoot::tmp.
        if (c.staged) {
            ASSERT_TRUE(fixture.staging.stagingFolder());
            EXPECT_EQ(file->path.parent_path(), *fixture.staging.stagingFolder());
            EXPECT_EQ(file->path.parent_path().parent_path(), DataRoot::tmp());
            staged.push_back(file->path);
        }
    }
    // Taken before cleanup so the folder's removal can be checked afterwards.
    const auto folder = *fixture.staging.stagingFolder();
    fixture.staging.cleanupStoredFiles();
    for (const auto& path : staged)
        EXPECT_FALSE(fs::exists(path)) << path << ": every staged file goes, not only the last";
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(DataRoot::documents() / "report.txt")) << "files used in place stay";
    EXPECT_TRUE(fs::exists(fixture.www / "img" / "logo.png"));
}

TEST(ShareStaging, PathsOutsideOurFoldersAndBadDataAreRefused) {
    StagingFixture fixture;
    // (n/3+1)*4 base64 characters decode to (n/3+1)*3 bytes, which is always more than n =
    // kMaxDataUriBytes, so this is just past the limit.
    const std::string tooLarge =
        "data:application/octet-stream;base64," + std::string((ShareStaging::kMaxDataUriBytes / 3 + 1) * 4, 'A');
    const std::string refused[] = {
        fixture.outside.string(),
        "file://" + fixture.outside.string(),
        "/etc/passwd",
        "file:///etc/passwd",
        "../" + fixture.outside.filename().string(),
        (DataRoot::documents() / ".." / ".." / fixture.outside.filename()).string(),
        (DataRoot::documents() / "escape").string(),
        "escape",
        "www/../settings.json",
        (DataRoot::path() / "settings.json").string(),
        tooLarge,
        "data:image/png;base64,iVBORw0KGgp!aXhlbHM=",
        "data:image/png;base64,iVBORw0KGgpwaXhlbHM",
        "data:text/plain,hello",
        fixture.server.baseUrl() + "/files/missing.txt",
        "http://127.0.0.1:1/closed.txt",
        "httpx://example/file",
    };
    for (const auto& text : refused) {
        // Cut to 120 characters so the oversized data URI doesn't fill the trace.
        SCOPED_TRACE(text.substr(0, 120));
        EXPECT_FALSE(fixture.staging.getFile(text));
    }
    // Nothing half-written was left behind by the refusals.
    if (fixture.staging.stagingFolder()) {
        EXPECT_TRUE(fs::is_empty(*fixture.staging.stagingFolder()));
    }
}

// A remote file past the limit is dropped as soon as that shows: by its announced length or by
// the bytes counted, the server sees the connection closed long before its body ends.
TEST(ShareStaging, ARemoteFilePastTheLimitStopsItsTransfer) {
    StagingFixture fixture;
    constexpr std::uint64_t kLimit = 1 << 20;
    // A separate ShareStaging with a limit of 1 << 20 bytes, so the 64-times-larger body below is
    // far past it.
    ShareStaging staging{ShareStaging::applicationFolders(fixture.www),
                         platform::HttpSession::make(platform::HttpSessionConfiguration{}), kLimit};
    // Covers both ways the size shows: a length announced up front, and a body whose bytes must be
    // counted as they arrive.
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "announced" : "chunked");
        auto body = std::make_shared<testing::OversizedBody>();
        body->total = 64 * kLimit;
        body->announced = announced;
        const std::string path = announced ? "/files/announced.bin" : "/files/chunked.bin";
        testing::routeOversizedBody(fixture.server, path, body);
        EXPECT_FALSE(staging.getFile(fixture.server.baseUrl() + path));
        // Drives the main queue until the server side sees the body dropped or sent in full;
        // ASSERT stops the test if neither happens.
        ASSERT_TRUE(platform::MainQueue::runUntil([&] { return body->dropped || body->finished; }));
        EXPECT_TRUE(body->dropped);
        EXPECT_FALSE(body->finished);
        // Under half the body written shows the transfer stopped early rather than being read
        // through and discarded.
        EXPECT_LT(body->written, body->total / 2);
    }
    if (staging.stagingFolder()) {
        EXPECT_TRUE(fs::is_empty(*staging.stagingFolder()));
    }
}

TEST(ShareStaging, Base64IsStrict) {
    // Valid text ends in at most two '=' and decodes as shown, with empty text giving empty bytes.
    // Refused are a length that isn't a multiple of four, three '=', an '=' before the end, a
    // space and a trailing newline.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"", std::string()},        {"YQ==", std::string("a")},  {"YWI=", std::string("ab")},
        {"YWJj", std::string("abc")}, {"YQ=", std::nullopt},       {"Y===", std::nullopt},
        {"Y=Q=", std::nullopt},     {"YW Jj", std::nullopt},     {"YWJj\n", std::nullopt},
    };
    for (const auto& [text, bytes] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ShareStaging::dataFromBase64String(text), bytes);
    }
}

// The handler, with the dialog replaced by a recorder.
struct HandlerFixture {
    StagingFixture files;
    std::vector<ShareContent> shown;
    std::function<void(SocialSharingHandler::Outcome)> close;
    std::shared_ptr<SocialSharingHandler> handler = std::make_shared<SocialSharingHandler>(
        [this] {
            return std::make_unique<ShareStaging>(ShareStaging::applicationFolders(files.www),
                                                  platform::HttpSession::make(platform::HttpSessionConfiguration{}));
        },
        [this](const ShareContent& content, std::function<void(SocialSharingHandler::Outcome)> onClosed) {
            shown.push_back(content);
            close = std::move(onClosed);
        });

    // Marks the test thread as the main thread, so runUntil in share can process the handler's
    // queued work here.
    HandlerFixture() { platform::MainQueue::markMainThread(); }

    const ShareContent& share(const std::string& body) {
        const auto before = shown.size();
        handler->userContentController(ScriptMessage{"share", json::parse(body), {}});
        // The handler returns before the dialog shows; runUntil drives the main queue until a new
        // content is recorded. The returned reference points into shown and may dangle after a
        // later share adds to it.
        EXPECT_TRUE(platform::MainQueue::runUntil([&] { return shown.size() > before; }));
        return shown.back();
    }
};

TEST(SocialSharingHandler, CollectsTheItemsAndRemovesTheStagedFilesWhenTheDialogCloses) {
    HandlerFixture fixture;
    // Of the data URI, a refused path, a number, a null and report.txt, only the first and last
    // are kept, in their order; the space in the url is percent-encoded in link.
    const auto& content = fixture.share(R"({"message":"Look","subject":"A film","url":"https://example.org/a b",
        "files":["data:image/png;base64,)" + kPngBase64 + R"(", "/etc/passwd", 7, null, "report.txt"]})");
    EXPECT_EQ(content.text, "Look");
    EXPECT_EQ(content.subject, "A film");
    EXPECT_EQ(content.link, "https://example.org/a%20b");
    ASSERT_EQ(content.files.size(), 2u);
    EXPECT_EQ(content.files[0].path.filename(), "file.png");
    EXPECT_EQ(content.files[1].path.filename(), "report.txt");
    const auto staged = content.files[0].path;
    EXPECT_TRUE(fs::exists(staged));
    // Closing with Outcome::closed removes the staged file at once, while report.txt, used in
    // place, stays.
    fixture.close(SocialSharingHandler::Outcome::closed);
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_TRUE(fs::exists(content.files[1].path));
}

TEST(SocialSharingHandler, OnlyASubjectSharesTheSubjectAndAnUnusableLinkIsSharedAsText) {
    HandlerFixture fixture;
    // With only a subject and a null message, the subject becomes the text.
    EXPECT_EQ(fixture.share(R"({"subject":"Just this","message":null})").text, "Just this");
    // A url that can't be parsed is kept as text and no link is set.
    const auto& content = fixture.share(R"({"url":"not a url"})");
    EXPECT_FALSE(content.link);
    EXPECT_EQ(content.text, "not a url");
}

TEST(SocialSharingHandler, FilesHandedToAnotherApplicationStayUntilTheNextShare) {
    HandlerFixture fixture;
    const auto staged = fixture.share(R"({"files":["data:text/plain;base64,aGk="]})").files.at(0).path;
    // Outcome::handedToApplication leaves the staged file in place until the next share starts,
    // which removes it.
    fixture.close(SocialSharingHandler::Outcome::handedToApplication);
    EXPECT_TRUE(fs::exists(staged));
    fixture.share(R"({"message":"next"})");
    EXPECT_FALSE(fs::exists(staged));
}

} // namespace
} // namespace quro
