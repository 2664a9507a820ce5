/*
 * Tests the table that fans player events out to its delegates. It holds delegates weakly and at
 * most once, delivers each event only through the member that a listener overrides, and copes with
 * listeners that add, remove or drop themselves while a fan-out runs. Events are sent through
 * forEach with one callback per delegate call.
 */
#include "playback/PlayerEventDelegateTable.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace quro {
namespace {

// Overrides only fileDidLoad; every other event falls to PlayerEventDelegate's own members.
class FileLoadListener : public PlayerEventDelegate {
public:
    void fileDidLoad() override { ++loads; }
    int loads = 0;
};

// Records its name on each fileDidEnd, then runs onCall so a test can change the table from inside
// a delivery. calls_ refers to the test's vector, which must outlive the recorder.
class CallRecorder : public PlayerEventDelegate {
public:
    CallRecorder(std::string name, std::vector<std::string>& calls)
        : name_(std::move(name))
        , calls_(calls) {}
    void fileDidEnd() override {
        calls_.push_back(name_);
        if (onCall)
            onCall();
    }
    std::function<void()> onCall;

private:
    std::string name_;
    std::vector<std::string>& calls_;
};

// Every member a player may call, in one fan-out each.
void sendEveryEvent(PlayerEventDelegateTable& table) {
    // One null item serves both item events, so any listener must accept a null item.
    const auto item = std::shared_ptr<MediaItem>();
    // One callback per delegate member, each run over the whole table in its own forEach.
    const std::vector<std::function<void(PlayerEventDelegate&)>> events = {
        [](auto& l) { l.setCurrentMediaType(1); },
        [](auto& l) { l.setPlayer(nullptr); },
        [](auto& l) { l.onTimeUpdate(1.0, 2.0, 3.0); },
        [](auto& l) { l.onCacheUpdateStart(0.0, 1.0); },
        [](auto& l) { l.onDurationChanged(1.0); },
        [](auto& l) { l.onSubtitleDelayChanged(1.0); },
        [](auto& l) { l.onPlaybackRateChanged(1.5); },
        [](auto& l) { l.fileDidLoad(); },
        [](auto& l) { l.fileDidEnd(); },
        [](auto& l) { l.fileDidEndWithErrorCode(-13); },
        [&](auto& l) { l.fileWillStart(item, std::nullopt); },
        [](auto& l) { l.playbackDidPause(); },
        [](auto& l) { l.playbackDidUnpause(); },
        [](auto& l) { l.shutdown(); },
        [](auto& l) { l.seeking(); },
        [](auto& l) { l.playbackRestarted(); },
        [](auto& l) { l.playlistPositionChanged(2); },
        [&](auto& l) { l.onPlaylistItemRemoved(item); },
        [](auto& l) { l.onPlaylistItemMoved("p1", 0); },
        [](auto& l) { l.onPlaylistChanged({}); },
        [](auto& l) { l.onVolumeChanged(35, 100); },
        [](auto& l) { l.onRepeatModeChanged("RepeatAll"); },
    };
    for (const auto& event : events)
        table.forEach(event);
}

TEST(PlayerEventDelegateTable, AListenerOfOneEventReceivesOnlyThatOne) {
    PlayerEventDelegateTable table;
    auto listener = std::make_shared<FileLoadListener>();
    table.add(listener);
    sendEveryEvent(table);
    EXPECT_EQ(listener->loads, 1);
    // The fanned-out setCurrentMediaType(1) left the media type unset in a listener that does not
    // override it.
    EXPECT_EQ(listener->currentMediaType(), std::nullopt);
}

TEST(PlayerEventDelegateTable, HoldsListenersWeaklyAndOnce) {
    PlayerEventDelegateTable table;
    auto kept = std::make_shared<FileLoadListener>();
    auto released = std::make_shared<FileLoadListener>();
    std::weak_ptr<FileLoadListener> releasedWeak = released;
    table.add(kept);
    // Adding the same listener twice and adding null both leave the count at two.
    table.add(kept);
    table.add(released);
    table.add(nullptr);
    EXPECT_EQ(table.count(), 2u);

    // The table must not own its listeners. Dropping the only outside reference frees the
    // listener, and count then leaves it out.
    released.reset();
    EXPECT_TRUE(releasedWeak.expired()) << "the table kept a listener alive";
    EXPECT_EQ(table.count(), 1u);
    table.forEach([](PlayerEventDelegate& l) { l.fileDidLoad(); });
    EXPECT_EQ(kept->loads, 1);

    // After remove, fan-outs no longer reach the listener, though the test still holds it.
    table.remove(kept);
    table.forEach([](PlayerEventDelegate& l) { l.fileDidLoad(); });
    EXPECT_EQ(kept->loads, 1);
    EXPECT_EQ(table.count(), 0u);
}

TEST(PlayerEventDelegateTable, ListenersMayChangeTheTableDuringAFanOut) {
    PlayerEventDelegateTable table;
    std::vector<std::string> calls;
    auto first = std::make_shared<CallRecorder>("first", calls);
    auto second = std::make_shared<CallRecorder>("second", calls);
    auto third = std::make_shared<CallRecorder>("third", calls);
    auto late = std::make_shared<CallRecorder>("late", calls);
    table.add(first);
    table.add(second);
    table.add(third);
    // The first removes the second and adds a newcomer; the third drops itself and its last owner.
    first->onCall = [&] {
        table.remove(second);
        table.add(late);
        first->onCall = nullptr;
    };
    third->onCall = [&] {
        table.remove(third);
        third.reset();
    };

    // In the first pass, second is removed before its turn, and late, added during the pass, is
    // not called. third still runs and removes itself.
    table.forEach([](PlayerEventDelegate& l) { l.fileDidEnd(); });
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "third"}));

    calls.clear();
    // The next pass reaches only first and the newcomer. first's hook was cleared, so the table
    // stays as it is.
    table.forEach([](PlayerEventDelegate& l) { l.fileDidEnd(); });
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "late"}));
}

} // namespace
} // namespace quro
