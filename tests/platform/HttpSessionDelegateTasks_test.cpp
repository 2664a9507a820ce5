/*
 * Drives download tasks through an HttpSession that reports to a delegate rather than to a
 * completion handler, and checks the order and content of the callbacks. RecordingDelegate turns
 * each of its three overrides into an Event appended under a mutex. waitForCompletion blocks the
 * test thread until a completed event arrives. Tests route replies on a FakeQuroServer, make a
 * task, resume it and inspect the recorded list: progress events, then one finished event with the
 * file, then the completion.
 */
#include "platform/DataRoot.h"
#include "platform/HttpSession.h"

#include "support/FakeQuroServer.h"
#include "support/FileBytes.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

namespace quro::platform {
namespace {

namespace fs = std::filesystem;
using testing::FakeQuroServer;
using testing::FakeReply;
using testing::TestDataRoot;

// This only bounds the wait for completion; a working task ends far sooner.
constexpr auto kNeverReported = std::chrono::seconds(60);

// 1 MiB plus 13 bytes of a varying pattern, so the body spans several chunks and a lost or
// repeated chunk would change it.
std::string payload() {
    std::string bytes((1u << 20) + 13, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return bytes;
}

/// Everything the delegate heard, in order, as it ran on the delegate queue.
struct Event {
    // progress is the default kind, which the progress override relies on by never setting it.
    enum Kind { progress, finished, completed };
    Kind kind = progress;
    std::int64_t written = 0;
    std::int64_t total = 0;
    std::int64_t expected = 0;
    std::string contents;
    fs::path location;
    // Left empty when the task has no response.
    std::optional<int> status;
    std::optional<HttpError> error;
    // Whether the callback ran on the session's delegate queue.
    bool onDelegateQueue = false;
};

class RecordingDelegate : public HttpSessionDelegate {
public:
    // For progress, written is this chunk, total is the running sum and expected is the announced
    // length.
    void URLSession(HttpSession& session, HttpTask&, std::int64_t didWriteData, std::int64_t totalBytesWritten,
                    std::int64_t totalBytesExpectedToWrite) override {
        Event event;
        event.written = didWriteData;
        event.total = totalBytesWritten;
        event.expected = totalBytesExpectedToWrite;
        event.onDelegateQueue = session.delegateQueue().isCurrent();
        record(std::move(event));
    }
    void URLSession(HttpSession& session, HttpTask& downloadTask, const fs::path& didFinishDownloadingToURL) override {
        Event event;
        event.kind = Event::finished;
        event.location = didFinishDownloadingToURL;
        // The file is read during the callback because the session removes it once the call
        // returns.
        event.contents = testing::fileBytes(didFinishDownloadingToURL);
        if (auto response = downloadTask.response())
            event.status = response->statusCode;
        event.onDelegateQueue = session.delegateQueue().isCurrent();
        record(std::move(event));
    }
    void URLSession(HttpSession& session, HttpTask& task, const std::optional<HttpError>& didCompleteWithError) override {
        Event event;
        event.kind = Event::completed;
        event.error = didCompleteWithError;
        if (auto response = task.response())
            event.status = response->statusCode;
        event.onDelegateQueue = session.delegateQueue().isCurrent();
        record(std::move(event));
    }

    /// The events up to and including the task's end.
    std::vector<Event> waitForCompletion() {
        std::unique_lock lock(mutex_);
        // The predicate is checked again after each notify, so spurious wakeups and events before
        // the completion do not end the wait.
        const bool ended = changed_.wait_for(lock, kNeverReported, [this] {
            return !events_.empty() && events_.back().kind == Event::completed;
        });
        EXPECT_TRUE(ended) << "the task never completed";
        // Returns a copy of the events; on timeout these are the events so far, with a failure
        // recorded.
        return events_;
    }

private:
    // notify_all wakes the waiter after each event so that it can look at the newest one.
    void record(Event event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

class HttpSessionDelegateTasks : public ::testing::Test {
protected:
    TestDataRoot root;
    FakeQuroServer server;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    // The session is made with the delegate and no handler, so outcomes arrive only through the
    // overrides.
    std::shared_ptr<HttpSession> session = HttpSession::make(HttpSessionConfiguration::defaultSessionConfiguration(), delegate);
};

struct BodyCase {
    const char* name;
    const char* path;
    int status;
};

TEST_F(HttpSessionDelegateTasks, ReportsProgressThenTheWholeBodyThenTheEndInThatOrder) {
    const auto body = payload();
    server.route("GET", "/file", FakeReply(200, body).withContentType("application/octet-stream"));
    server.route("GET", "/moved", FakeReply(302, std::string(5000, 'r')).withHeader("Location", "/file").withContentType("application/octet-stream"));
    server.route("GET", "/missing", FakeReply(404, "no such item").withContentType("application/octet-stream"));

    for (const BodyCase& bodyCase : {BodyCase{"direct", "/file", 200}, BodyCase{"after a redirect", "/moved", 200},
                                     BodyCase{"an error status", "/missing", 404}}) {
        SCOPED_TRACE(bodyCase.name);
        // A fresh delegate and session for each case keep one case's events out of the next.
        delegate = std::make_shared<RecordingDelegate>();
        session = HttpSession::make(HttpSessionConfiguration::defaultSessionConfiguration(), delegate);
        // A 404's body is downloaded and handed over just like a 200's.
        const std::string expectedBody = bodyCase.status == 200 ? body : "no such item";

        auto task = session->downloadTask(HttpRequest(server.baseUrl() + bodyCase.path));
        task->resume();
        const auto events = delegate->waitForCompletion();

        ASSERT_GE(events.size(), 3u);
        std::int64_t sum = 0;
        // Every event except the last two must be progress, with written summing up in step with
        // total.
        for (std::size_t i = 0; i + 2 < events.size(); ++i) {
            ASSERT_EQ(events[i].kind, Event::progress);
            sum += events[i].written;
            EXPECT_EQ(events[i].total, sum);
            // For the redirect, expected is the target's length and not the length of the
            // redirect's own 5000-byte body.
            EXPECT_EQ(events[i].expected, static_cast<std::int64_t>(expectedBody.size()));
            EXPECT_TRUE(events[i].onDelegateQueue);
        }
        EXPECT_EQ(sum, static_cast<std::int64_t>(expectedBody.size()));
        // The second-to-last event is the finished handover and the last is the completion.
        const auto& finished = events[events.size() - 2];
        ASSERT_EQ(finished.kind, Event::finished);
        EXPECT_TRUE(finished.contents == expectedBody);
        EXPECT_EQ(finished.status, bodyCase.status);
        EXPECT_TRUE(finished.onDelegateQueue);
        // Checked after the call has returned: the file at the handed-over path has been removed.
        EXPECT_FALSE(fs::exists(finished.location)) << "the file outlived the call";
        const auto& completed = events.back();
        EXPECT_FALSE(completed.error);
        EXPECT_EQ(completed.status, bodyCase.status);
        EXPECT_EQ(task->state(), HttpTask::State::completed);
        EXPECT_EQ(task->countOfBytesReceived(), static_cast<std::int64_t>(expectedBody.size()));
    }
}

TEST_F(HttpSessionDelegateTasks, AFailedTransferCompletesWithItsErrorAndHandsOverNoFile) {
    // dropping() cuts the connection in the middle of the body.
    server.route("GET", "/cut", FakeReply(200, std::string(4096, 'x')).dropping().withContentType("application/octet-stream"));
    auto task = session->downloadTask(HttpRequest(server.baseUrl() + "/cut"));
    task->resume();
    const auto events = delegate->waitForCompletion();

    for (const auto& event : events)
        EXPECT_NE(event.kind, Event::finished);
    ASSERT_TRUE(events.back().error);
    // The status is absent because a failed task carries no response.
    EXPECT_FALSE(events.back().status) << "a failed task has no response";
    std::error_code ignored;
    // Any partial file the transfer wrote in DataRoot::tmp() must be gone.
    EXPECT_TRUE(fs::is_empty(DataRoot::tmp(), ignored)) << "a partial file was left behind";
}

TEST_F(HttpSessionDelegateTasks, ListsTheTasksNotYetCompletedByKind) {
    server.route("GET", "/file", FakeReply(200, "body").withContentType("application/octet-stream"));
    auto download = session->downloadTask(HttpRequest(server.baseUrl() + "/file"));
    auto data = session->dataTask(HttpRequest(server.baseUrl() + "/file"), nullptr);
    // None of the three tasks has been resumed yet; tasks that were never started still count as
    // not completed.
    auto upload = session->uploadTask(HttpRequest(server.baseUrl() + "/file"), std::string("x"), nullptr);

    using Lists = std::array<std::vector<std::shared_ptr<HttpTask>>, 3>;
    auto list = [&] {
        std::promise<Lists> answered;
        // The handler receives data, upload and download tasks in that order and runs on the
        // delegate queue; the promise carries the lists back to the test thread.
        session->getTasksWithCompletionHandler([&](auto dataTasks, auto uploadTasks, auto downloadTasks) {
            EXPECT_TRUE(session->delegateQueue().isCurrent());
            answered.set_value({dataTasks, uploadTasks, downloadTasks});
        });
        return answered.get_future().get();
    };

    const auto before = list();
    EXPECT_EQ(before[0], std::vector<std::shared_ptr<HttpTask>>{data});
    EXPECT_EQ(before[1], std::vector<std::shared_ptr<HttpTask>>{upload});
    EXPECT_EQ(before[2], std::vector<std::shared_ptr<HttpTask>>{download});

    // The download runs to completion and the data task is cancelled, so only the never-resumed
    // upload should remain listed.
    download->resume();
    delegate->waitForCompletion();
    data->cancel();
    const auto after = list();
    EXPECT_TRUE(after[0].empty());
    EXPECT_EQ(after[1], std::vector<std::shared_ptr<HttpTask>>{upload});
    EXPECT_TRUE(after[2].empty());
}

} // namespace
} // namespace quro::platform
