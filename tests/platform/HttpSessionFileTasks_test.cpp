/*
 * Tests downloads into temporary files and uploads from files through an HttpSession with
 * completion handlers, against a FakeQuroServer. The fixture's download and upload helpers make a
 * task, resume it and wait in awaitHandler, which also drains the delegate queue so the handler
 * has returned before the test looks at the disk. Downloads are checked for status, contents,
 * permissions and a temporary file that exists only while the handler runs. Uploads are checked
 * for the exact bytes, length and headers the server received. Both are checked for failures that
 * end before any request is sent.
 */
#include "platform/DataRoot.h"
#include "platform/HttpSession.h"

#include "support/FakeQuroServer.h"
#include "support/FileBytes.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>
#include <thread>

namespace quro::platform {
namespace {

namespace fs = std::filesystem;
using testing::FakeQuroServer;
using testing::FakeReply;
using testing::TestDataRoot;

// This only sets when to give up waiting; no test asserts how long anything took.
constexpr auto kNoReportWithin = std::chrono::seconds(60);

/// Bytes that no off-by-one or lost chunk can pass for the original: an odd size above 3 MiB.
std::string filePayload() {
    // A fixed seed gives the same payload on every run.
    std::mt19937 random(20240611);
    // 3 MiB plus 17 bytes.
    std::string bytes((3u << 20) + 17, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// The error_code overload turns a missing folder into an empty list instead of an exception.
std::vector<fs::path> filesBelow(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error))
        found.push_back(entry.path());
    return found;
}

// Renders an error as its numeric code and detail for failure messages.
std::string errorText(const std::optional<HttpError>& error) {
    return error ? std::to_string(error->numericCode()) + " " + error->detail : "no error";
}

/// What a download's completion saw, the file's contents read while the handler ran.
struct DownloadOutcome {
    std::optional<fs::path> location;
    std::optional<HttpResponse> response;
    std::optional<HttpError> error;
    std::string contents;
    // Stays unknown unless the handler was given a file to read.
    fs::perms permissions = fs::perms::unknown;
};

class HttpSessionFileTasksTest : public ::testing::Test {
protected:
    // /short serves both as the redirect target and as the plain download in the cannot-create
    // test.
    void SetUp() override { server.route("GET", "/short", FakeReply(200, "ok")); }

    /// Runs the download and returns once its handler has returned.
    DownloadOutcome download(const HttpRequest& request) {
        // The promise is shared with the handler, so it stays alive even if the wait below times
        // out and the test moves on.
        auto reported = std::make_shared<std::promise<DownloadOutcome>>();
        auto outcome = reported->get_future();
        auto task = session->downloadTask(request, [reported](std::optional<fs::path> location, std::optional<HttpResponse> response,
                                                              std::optional<HttpError> error) {
            DownloadOutcome seen{location, std::move(response), std::move(error), {}, fs::perms::unknown};
            // Contents and permissions are read inside the handler, the only time the file is
            // expected to exist.
            if (location) {
                seen.contents = testing::fileBytes(*location);
                seen.permissions = fs::status(*location).permissions();
            }
            reported->set_value(std::move(seen));
        });
        task->resume();
        return awaitHandler(std::move(outcome));
    }

    HttpResult upload(const HttpRequest& request, const fs::path& file) {
        auto reported = std::make_shared<std::promise<HttpResult>>();
        auto outcome = reported->get_future();
        // The file replaces the request's body; the handler's HttpResult carries the response, the
        // data and any error.
        session->uploadTask(request, file, [reported](HttpResult result) { reported->set_value(std::move(result)); })->resume();
        return awaitHandler(std::move(outcome));
    }

    template <typename Outcome>
    Outcome awaitHandler(std::future<Outcome> outcome) {
        // On timeout a failure is recorded and an empty outcome is returned, which the callers'
        // asserts then reject.
        if (outcome.wait_for(kNoReportWithin) != std::future_status::ready) {
            ADD_FAILURE() << "the task never reported";
            return {};
        }
        // The handler sets the value before it returns; an empty sync on the delegate queue waits
        // until it has returned, so the checks that follow see the state after the handler.
        session->delegateQueue().sync([] {});
        return outcome.get();
    }

    TestDataRoot dataRoot;
    FakeQuroServer server;
    std::shared_ptr<HttpSession> session = HttpSession::make(HttpSessionConfiguration::defaultSessionConfiguration());
};

// When error is set, the case expects a failure with that code and no file; timeout is set only
// for the silent case.
struct DownloadCase {
    const char* name;
    FakeReply reply;
    int status;
    std::string body;
    std::optional<HttpErrorCode> error;
    std::optional<std::chrono::milliseconds> timeout;
};

TEST_F(HttpSessionFileTasksTest, DownloadHandsOverTheBodyInATemporaryFileThatIsGoneAfterTheHandler) {
    const std::string large = filePayload();
    // The silent reply waits five minutes against a 300 ms request timeout, so it must end in
    // timedOut; dropped cuts a large body and must end in networkConnectionLost.
    const std::vector<DownloadCase> cases = {
        {"large", FakeReply(200, large).withContentType("application/octet-stream"), 200, large, std::nullopt, std::nullopt},
        {"not-found", FakeReply(404, R"({"error":"no such item"})"), 404, R"({"error":"no such item"})", std::nullopt, std::nullopt},
        // The redirect's own body is longer than the target's: the file must hold the target's only.
        {"moved", FakeReply(302, "this body belongs to the redirect").withHeader("Location", "/short"), 200, "ok", std::nullopt,
         std::nullopt},
        {"dropped", FakeReply(200, large).dropping(), 0, "", HttpErrorCode::networkConnectionLost, std::nullopt},
        {"silent", FakeReply(200).withDelay(std::chrono::minutes(5)), 0, "", HttpErrorCode::timedOut, std::chrono::milliseconds(300)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("GET", std::string("/") + c.name, c.reply);
        HttpRequest request(server.baseUrl() + "/" + c.name);
        // nullopt leaves the session's default timeout in force.
        request.timeoutInterval = c.timeout;
        DownloadOutcome outcome = download(request);

        if (c.error) {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->code, *c.error) << errorText(outcome.error);
            EXPECT_FALSE(outcome.location);
            EXPECT_FALSE(outcome.response);
        } else {
            ASSERT_FALSE(outcome.error) << errorText(outcome.error);
            ASSERT_TRUE(outcome.response);
            EXPECT_EQ(outcome.response->statusCode, c.status);
            ASSERT_TRUE(outcome.location);
            // The file sits directly in DataRoot::tmp().
            EXPECT_EQ(outcome.location->parent_path(), DataRoot::tmp());
            // Read and write for the owner only, that is 0600.
            EXPECT_EQ(outcome.permissions, fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_TRUE(outcome.contents == c.body) << "the file holds " << outcome.contents.size() << " bytes, expected "
                                                    << c.body.size();
            EXPECT_FALSE(fs::exists(*outcome.location));
        }
        // After every case, whether it succeeded or failed, tmp holds nothing.
        EXPECT_EQ(filesBelow(DataRoot::tmp()), std::vector<fs::path>{});
    }
}

TEST_F(HttpSessionFileTasksTest, CancelledDownloadRemovesItsPartialFile) {
    // 100000 bytes sent in a trickle every 5 ms keep the transfer going long enough to cancel it
    // midway.
    server.route("GET", "/trickle",
                 FakeReply(200, std::string(100000, 'x')).trickling(std::chrono::milliseconds(5)).withContentType("application/octet-stream"));
    std::promise<DownloadOutcome> reported;
    auto task = session->downloadTask(HttpRequest(server.baseUrl() + "/trickle"),
                                      [&](std::optional<fs::path> location, std::optional<HttpResponse> response,
                                          std::optional<HttpError> error) {
                                          reported.set_value({location, std::move(response), std::move(error), {}, fs::perms::unknown});
                                      });
    task->resume();

    // Cancel only once body bytes sit in the file, so that there is a partial file to remove.
    auto hasPartialFile = [] {
        for (const auto& file : filesBelow(DataRoot::tmp()))
            if (fs::is_regular_file(file) && fs::file_size(file) > 0)
                return true;
        return false;
    };
    const auto giveUp = std::chrono::steady_clock::now() + kNoReportWithin;
    // Polls every 5 ms until a non-empty file shows up in tmp, or until 60 s have passed.
    while (!hasPartialFile() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(hasPartialFile());

    // The cancel must complete with cancelled and no location, and the partial file must be
    // removed.
    task->cancel();
    DownloadOutcome outcome = awaitHandler(reported.get_future());
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, HttpErrorCode::cancelled);
    EXPECT_FALSE(outcome.location);
    EXPECT_EQ(filesBelow(DataRoot::tmp()), std::vector<fs::path>{});
}

TEST_F(HttpSessionFileTasksTest, DownloadFailsBeforeSendingWhenItCannotCreateItsFile) {
    const auto tmp = DataRoot::tmp();
    // Replacing the tmp folder with a plain file makes creating the download's file fail.
    fs::remove_all(tmp);
    testing::writeFileBytes(tmp, "a file where the folder should be");
    DownloadOutcome outcome = download(HttpRequest(server.baseUrl() + "/short"));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, HttpErrorCode::cannotCreateFile) << errorText(outcome.error);
    EXPECT_FALSE(outcome.location);
    // The failure comes before any request reaches the server.
    EXPECT_EQ(server.requestCount(), 0u);
}

struct UploadCase {
    const char* name;
    std::string method;
    std::string path;
    std::string contents;
};

TEST_F(HttpSessionFileTasksTest, UploadSendsTheFileByteExactWithItsLength) {
    server.route("POST", "/upload", FakeReply(200, "stored"));
    server.route("PUT", "/upload", FakeReply(200, "stored"));
    // A 307 keeps method and body: the file goes out again from its first byte.
    server.route("PUT", "/moved-upload", FakeReply(307).withHeader("Location", "/upload"));
    const std::vector<UploadCase> cases = {
        {"large-post", "POST", "/upload", filePayload()},
        {"empty-put", "PUT", "/upload", ""},
        {"redirected-put", "PUT", "/moved-upload", "a small file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes its bytes to a file of its own under the data root.
        const fs::path file = dataRoot.path() / (std::string(c.name) + ".bin");
        testing::writeFileBytes(file, c.contents);
        HttpRequest request(server.baseUrl() + c.path);
        request.method = c.method;
        // This body must be ignored in favour of the file.
        request.body = "the request's own body, which the file replaces";
        request.setValue("application/octet-stream", "Content-Type");

        HttpResult result = upload(request, file);
        ASSERT_FALSE(result.error) << errorText(result.error);
        ASSERT_TRUE(result.response);
        EXPECT_EQ(result.response->statusCode, 200);
        EXPECT_EQ(result.data, "stored");

        // back() is the last request received; for the redirected case that is the repeated PUT to
        // /upload.
        const auto received = server.requests().back();
        EXPECT_EQ(received.path, "/upload");
        EXPECT_EQ(received.method, c.method);
        // The length is sent up front as Content-Length, 0 for the empty file, and without chunked
        // Transfer-Encoding.
        EXPECT_EQ(received.header("Content-Length"), std::to_string(c.contents.size()));
        EXPECT_EQ(received.header("Content-Type"), "application/octet-stream");
        EXPECT_FALSE(received.header("Transfer-Encoding"));
        EXPECT_TRUE(received.body == c.contents) << "the server got " << received.body.size() << " bytes, expected "
                                                 << c.contents.size();
    }
}

TEST_F(HttpSessionFileTasksTest, UploadOfAFileThatCannotBeReadFailsWithoutSending) {
    struct Case {
        const char* name;
        fs::path file;
        HttpErrorCode error;
    };
    // A folder is a path that exists but is not a regular file.
    fs::create_directories(dataRoot.path() / "a-folder");
    // A link put in a file's place is not followed to whatever it points at.
    std::ofstream(dataRoot.path() / "secret.txt") << "secret";
    fs::create_symlink(dataRoot.path() / "secret.txt", dataRoot.path() / "photo.jpg");
    // Missing paths map to fileDoesNotExist; a folder or a symlink maps to
    // noPermissionsToReadFile.
    const std::vector<Case> cases = {
        {"missing", dataRoot.path() / "no-such-file.bin", HttpErrorCode::fileDoesNotExist},
        {"below-a-missing-folder", dataRoot.path() / "no-such-folder" / "file.bin", HttpErrorCode::fileDoesNotExist},
        {"a-folder", dataRoot.path() / "a-folder", HttpErrorCode::noPermissionsToReadFile},
        {"a-link-to-a-file", dataRoot.path() / "photo.jpg", HttpErrorCode::noPermissionsToReadFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request(server.baseUrl() + "/upload");
        request.method = "POST";
        HttpResult result = upload(request, c.file);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->code, c.error) << errorText(result.error);
        // The error detail must name the path that was tried.
        EXPECT_NE(result.error->detail.find(c.file.string()), std::string::npos) << result.error->detail;
        EXPECT_FALSE(result.response);
    }
    // None of the four cases sent a request.
    EXPECT_EQ(server.requestCount(), 0u);
}

} // namespace
} // namespace quro::platform
