/*
 * Tests a queue of watch user-info transfers kept as files in one folder. Frames are appended with
 * a supersession (a kind and the kinds it replaces) and read back in id order through nextAfter. A
 * byte cap drops the oldest frames first, and a queue reopened on the same folder picks up what an
 * earlier queue left there, including frames it did not number itself and a file that does not
 * read. Each test starts from the fixture's folder and checks the captured log.
 */
#include "QuroKitWatchConnectivity/WatchUserInfoQueue.h"
#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

namespace quro {
namespace {

using Supersession = WatchUserInfoQueue::Supersession;

// Starts at id 0 and passes each frame's id back to nextAfter until it returns nothing, so the
// names come out in delivery order. Every payload must carry an "n" text.
std::vector<std::string> waiting(WatchUserInfoQueue& queue) {
    std::vector<std::string> names;
    std::uint64_t after = 0;
    while (auto frame = queue.nextAfter(after)) {
        names.push_back(*frame->payload.at("n").asText());
        after = frame->id;
    }
    return names;
}

struct WatchUserInfoQueueTest : ::testing::Test {
    testing::TestDataRoot root;
    std::filesystem::path folder = root.path() / "userInfo";
    platform::ScopedLogCapture logs;
};

TEST_F(WatchUserInfoQueueTest, ANewerStateReplacesTheOnesItSupersedesAndNothingElse) {
    struct Step {
        const char* name;
        Supersession supersession;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> left;
        std::vector<std::string> leftAfterALoadOnRestart;
    };
    // A load has kind "state" and replaces earlier "state" frames; a pause has the same kind but
    // replaces nothing.
    const Supersession load{"state", {"state"}};
    const Supersession pause{"state", {}};
    // First case: load2 removes load1 and pause, leaving other, load2, unpause. After the restart,
    // the "after" load removes load2 and unpause, leaving other, after.
    const Case cases[] = {
        {"a load replaces every earlier state",
         {{"load1", load}, {"pause", pause}, {"other", {}}, {"load2", load}, {"unpause", pause}},
         {"other", "load2", "unpause"},
         {"other", "after"}},
        {"states without a replacement pile up in order", {{"pause", pause}, {"unpause", pause}}, {"pause", "unpause"},
         {"after"}},
        {"a kind that is no name replaces nothing", {{"a", {"../x", {}}}, {"b", {"../x", {"../x"}}}}, {"a", "b"},
         {"a", "b", "after"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the frames left by the previous case.
        std::filesystem::remove_all(folder);
        {
            // The inner scope closes this queue before restarted opens the same folder.
            WatchUserInfoQueue queue(folder);
            for (const auto& step : c.steps)
                ASSERT_TRUE(queue.append({{"n", step.name}}, step.supersession));
            EXPECT_EQ(waiting(queue), c.left);
        }
        // The kinds are kept on disk: a restarted queue replaces the same transfers.
        WatchUserInfoQueue restarted(folder);
        ASSERT_TRUE(restarted.append({{"n", "after"}}, load));
        EXPECT_EQ(waiting(restarted), c.leftAfterALoadOnRestart);
    }
}

TEST_F(WatchUserInfoQueueTest, TheOldestAreDroppedFirstBeyondTheByteCapWithALine) {
    const std::string text(1000, 'x');
    // Each frame holds a 1000-byte body, so three fit under 3500 bytes and a fourth does not:
    // after five appends only 3, 4 and 5 remain.
    WatchUserInfoQueue queue(folder, 3500);
    for (const auto* name : {"1", "2", "3", "4", "5"})
        ASSERT_TRUE(queue.append({{"n", name}, {"body", text}}));
    EXPECT_EQ(waiting(queue), (std::vector<std::string>{"3", "4", "5"}));
    EXPECT_LE(queue.byteCount(), 3500u);
    EXPECT_TRUE(logs.sink().contains("Dropped the oldest user-info transfer for the watch"));
    // Counting the files shows the dropped frames were also deleted from disk.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++files;
    EXPECT_EQ(files, 3u);

    // The cap counts what a restarted queue finds on disk too.
    WatchUserInfoQueue restarted(folder, 3500);
    EXPECT_EQ(restarted.byteCount(), queue.byteCount());
    // The restarted queue starts from the bytes already on disk, so appending 6 drops 3.
    ASSERT_TRUE(restarted.append({{"n", "6"}, {"body", text}}));
    EXPECT_EQ(waiting(restarted), (std::vector<std::string>{"4", "5", "6"}));
}

TEST_F(WatchUserInfoQueueTest, TransfersKeptByEarlierVersionsAreStillDeliveredAndNumberedOn) {
    std::filesystem::create_directories(folder);
    for (const std::uint64_t id : {7u, 9u}) {
        char name[32];
        // The file names are zero-padded to 20 digits, for example 00000000000000000007.json for
        // id 7.
        std::snprintf(name, sizeof name, "%020llu.json", static_cast<unsigned long long>(id));
        const auto body = encodeWatchFrameBody(
            WatchFrame{WatchFrame::Kind::userInfo, id, false, {{"n", "old" + std::to_string(id)}}});
        ASSERT_FALSE(platform::writeFileAtomically(folder / name, body));
    }
    // This file sits between 7 and 9 but does not read, so the queue removes it and logs a line.
    ASSERT_FALSE(platform::writeFileAtomically(folder / "00000000000000000008.json", "{not a frame"));
    WatchUserInfoQueue queue(folder);
    // The frames written above have no kind, so this load leaves them in place. Its id, 10, is one
    // past the highest id found on disk.
    const auto id = queue.append({{"n", "new"}}, {"state", {"state"}});
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 10u);
    EXPECT_EQ(waiting(queue), (std::vector<std::string>{"old7", "old9", "new"}));
    EXPECT_TRUE(logs.sink().contains("Removed a user-info transfer that does not read"));
    // Removing by id drops only that frame and keeps the order of the rest.
    queue.remove(7);
    EXPECT_EQ(waiting(queue), (std::vector<std::string>{"old9", "new"}));
}

} // namespace
} // namespace quro
