/*
 * Tests that an upload task created without a completion handler reports its progress and its end
 * only through delegate callbacks. UploadRecorder stores each progress step, including whether it
 * ran on the session's delegate queue. On completion it stores the error, status and final byte
 * counters, then wakes waitForCompletion. The test uploads a file of 3 MiB plus 7 bytes and checks
 * that the steps add up, share one expected size and come before completion.
 */
#include "platform/HttpSession.h"

#include "support/FakeQuroServer.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace quro::platform {
namespace {

namespace fs = std::filesystem;

/// What an upload task without a completion handler told its delegate.
class UploadRecorder : public HttpSessionDelegate {
public:
    // sent is the byte count of this one callback, total the running count so far, expected the
    // announced size.
    struct Step {
        std::int64_t sent, total, expected;
        bool onDelegateQueue;
    };

    void URLSessionDidSendBodyData(HttpSession& session, HttpTask&, std::int64_t bytesSent, std::int64_t totalBytesSent,
                                   std::int64_t totalBytesExpectedToSend) override {
        std::lock_guard lock(mutex);
        steps.push_back({bytesSent, totalBytesSent, totalBytesExpectedToSend, session.delegateQueue().isCurrent()});
        // Sticky flag: once completion has been seen, any progress callback after it leaves this
        // true for good.
        completedBeforeProgress = completedBeforeProgress || completed;
    }
    void URLSession(HttpSession&, HttpTask& task, const std::optional<HttpError>& didCompleteWithError) override {
        std::lock_guard lock(mutex);
        completed = true;
        error = didCompleteWithError;
        // Stays 0 when the task has no response.
        status = task.response() ? task.response()->statusCode : 0;
        sentAtEnd = task.countOfBytesSent();
        expectedAtEnd = task.countOfBytesExpectedToSend();
        changed.notify_all();
    }
    // Waits at most 30 seconds and returns false on time-out, so a lost completion fails the test
    // instead of hanging it. The predicate also covers a completion that happened before the wait
    // began.
    bool waitForCompletion() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return completed; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Step> steps;
    bool completed = false;
    bool completedBeforeProgress = false;
    std::optional<HttpError> error;
    int status = 0;
    std::int64_t sentAtEnd = 0;
    std::int64_t expectedAtEnd = 0;
};

TEST(HttpSessionUploadDelegate, AnUploadTaskWithoutHandlerReportsItsBodyGoingOutThenItsEnd) {
    testing::TestDataRoot root;
    testing::FakeQuroServer server;
    server.route("POST", "/upload", testing::FakeReply(204));
    // (3 << 20) + 7 = 3145735 bytes. The pattern (i * 31) & 0xff makes neighbouring bytes differ,
    // so the body comparison at the end catches reordered or dropped chunks.
    std::string bytes((3u << 20) + 7, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 31) & 0xff);
    const auto file = root.path() / "photo.jpg";
    // The temporary stream is flushed and closed at the end of this statement, before the task
    // reads the file.
    std::ofstream(file, std::ios::binary) << bytes;

    auto recorder = std::make_shared<UploadRecorder>();
    auto session = HttpSession::make(HttpSessionConfiguration::defaultSessionConfiguration(), recorder);
    HttpRequest request(server.baseUrl() + "/upload");
    request.method = "POST";
    request.setValue("image/jpeg", "Content-Type");
    auto task = session->uploadTask(request, file);
    // The expected send count is -1 until the client sets it.
    EXPECT_EQ(task->countOfBytesClientExpectsToSend(), -1);
    task->setCountOfBytesClientExpectsToSend(static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(task->countOfBytesClientExpectsToSend(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(task->countOfBytesSent(), 0);
    task->resume();
    ASSERT_TRUE(recorder->waitForCompletion());

    // Holds the recorder's lock while reading every field it recorded.
    std::lock_guard lock(recorder->mutex);
    EXPECT_FALSE(recorder->error);
    EXPECT_EQ(recorder->status, 204);
    EXPECT_EQ(recorder->sentAtEnd, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(recorder->expectedAtEnd, static_cast<std::int64_t>(bytes.size()));
    EXPECT_FALSE(recorder->completedBeforeProgress);
    ASSERT_FALSE(recorder->steps.empty());
    std::int64_t sum = 0;
    std::int64_t previous = 0;
    // Each step must raise the total strictly, keep the total equal to the sum of the per-step
    // counts, name the full size as expected, and run on the delegate queue.
    for (const auto& step : recorder->steps) {
        sum += step.sent;
        EXPECT_EQ(step.total, sum);
        EXPECT_GT(step.total, previous);
        EXPECT_EQ(step.expected, static_cast<std::int64_t>(bytes.size()));
        EXPECT_TRUE(step.onDelegateQueue);
        previous = step.total;
    }
    EXPECT_EQ(sum, static_cast<std::int64_t>(bytes.size()));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Content-Type"), "image/jpeg");
    // The server received the file's exact bytes with the Content-Type the request set.
    EXPECT_EQ(requests[0].body, bytes);
}

} // namespace
} // namespace quro::platform
