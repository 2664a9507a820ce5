/*
 * Tests the three watch payload types as values and as JSON. WCPlaybackData holds exactly one of
 * items, a command or a playback state, plus a start index that is always written.
 * WCPlaybackStateUpdateData keeps the current entry and the queue as JSON texts inside its own
 * JSON, and rebuilds media items from those texts on demand. WCCredentialsData wraps a credentials
 * document and must survive an encode and decode unchanged. Most tests run a table of cases under
 * SCOPED_TRACE, so a failure names the case that broke.
 */
#include "QuroKitWatchConnectivity/WCCredentialsData.h"
#include "QuroKitWatchConnectivity/WCPlaybackData.h"
#include "QuroKitWatchConnectivity/WCPlaybackStateUpdateData.h"

#include "WatchTestRecords.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace quro {
namespace {

// Each of the three constructors must leave the other two optionals empty; only the items
// constructor sets a start index, and the others report 0.
TEST(WCPlaybackData, EachConstructorFillsOnlyItsUse) {
    const auto first = testing::libraryItem("a", "One");
    const WCPlaybackData items({first}, 7);
    ASSERT_TRUE(items.items());
    ASSERT_EQ(items.items()->size(), 1u);
    EXPECT_EQ(items.items()->front(), first);
    EXPECT_EQ(items.startIndex(), 7);
    EXPECT_FALSE(items.command());
    EXPECT_FALSE(items.playbackState());

    // A command with an argument, so that equality also covers the argument and not only the
    // command.
    const PlayerCommandWrapper wrapper{PlayerCommand::playAtIndex, PlayerCommandArg(5)};
    const WCPlaybackData command(wrapper);
    EXPECT_FALSE(command.items());
    EXPECT_EQ(command.startIndex(), 0);
    EXPECT_EQ(command.command(), wrapper);
    EXPECT_FALSE(command.playbackState());

    const WCPlaybackStateUpdateData state(PlayerEvent::shutdown);
    const WCPlaybackData playbackState(state);
    EXPECT_FALSE(playbackState.items());
    EXPECT_EQ(playbackState.startIndex(), 0);
    EXPECT_FALSE(playbackState.command());
    EXPECT_EQ(playbackState.playbackState(), state);
}

// Cases with an empty expected text are checked field by field, because the full JSON of a library
// item depends on the test helper.
TEST(WCPlaybackData, WritesOnlyThePresentMembersAndAlwaysTheStartIndex) {
    struct Case {
        std::string name;
        WCPlaybackData payload;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"items", WCPlaybackData({testing::libraryItem("a", "One")}, -1), ""},
        {"empty items", WCPlaybackData(WCPlaybackData::Items{}, 0), R"({"items":[],"startIndex":0})"},
        {"command", WCPlaybackData(PlayerCommandWrapper{PlayerCommand::prevTrack, std::nullopt}),
         R"({"command":{"command":"prevTrack"},"startIndex":0})"},
        {"state", WCPlaybackData(WCPlaybackStateUpdateData(PlayerEvent::unpaused)),
         R"({"playbackState":{"playerEvent":"unpaused"},"startIndex":0})"},
    };
    // Encoding and then parsing again compares JSON values rather than strings, so key order and
    // spacing do not matter.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto written = json::parse(json::encode(c.payload));
        if (c.json.empty()) {
            EXPECT_EQ(written.at("startIndex"), -1);
            EXPECT_EQ(written.at("items").at(0).at("Id"), "a");
            // Exactly two keys, items and startIndex, means the absent command and state are left
            // out rather than written as null. The negative index -1 is written unchanged.
            EXPECT_EQ(written.size(), 2u);
        } else {
            EXPECT_EQ(written, json::parse(c.json));
        }
    }
}

// Explicit nulls and missing keys must both read as absent. The index must come back exactly, even
// at the largest int64 value, 9223372036854775807, so it is not read through a double.
TEST(WCPlaybackData, ReadsNullOptionalMembersAsAbsent) {
    struct Case {
        std::string json;
        std::int64_t startIndex;
        bool hasItems;
        bool hasCommand;
        bool hasState;
    };
    const std::vector<Case> cases = {
        {R"({"startIndex":2,"items":null,"command":null,"playbackState":null})", 2, false, false, false},
        {R"({"startIndex":-3})", -3, false, false, false},
        {R"({"startIndex":9223372036854775807,"items":[]})", 9223372036854775807, true, false, false},
        {R"({"startIndex":0,"command":{"command":"nextTrack","arg":null}})", 0, false, true, false},
        {R"({"startIndex":0,"playbackState":{"playerEvent":"fileDidEnd","currentItemJson":null}})", 0, false, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // A nested null such as "arg" or "currentItemJson" must not stop its enclosing command or
        // state from counting as present.
        const auto payload = json::decode<WCPlaybackData>(c.json);
        EXPECT_EQ(payload.startIndex(), c.startIndex);
        EXPECT_EQ(payload.items().has_value(), c.hasItems);
        EXPECT_EQ(payload.command().has_value(), c.hasCommand);
        EXPECT_EQ(payload.playbackState().has_value(), c.hasState);
    }
}

// Items decode into records that are detached from any store; fields the JSON leaves out, such as
// the second item's Name, are simply not set.
TEST(WCPlaybackData, ItemsReadAsDetachedRecordsWithTheirFields) {
    const auto payload = json::decode<WCPlaybackData>(
        R"({"startIndex":1,"items":[{"Id":"a","ServerId":"s","Name":"One"},{"Id":"b","ServerId":"s","RunTimeTicks":42}]})");
    ASSERT_TRUE(payload.items());
    ASSERT_EQ(payload.items()->size(), 2u);
    EXPECT_EQ(payload.items()->at(0)->Id, "a");
    EXPECT_EQ(payload.items()->at(0)->Name, "One");
    EXPECT_EQ(payload.items()->at(1)->RunTimeTicks, 42);
    EXPECT_TRUE(payload.items()->at(0)->isDetached());
}

// The state turns the entry and the queue into texts when it is built; reading it back rebuilds
// fresh MediaItem objects from those texts.
TEST(WCPlaybackStateUpdateData, CarriesEntryAndQueueAsJsonTexts) {
    const auto current = testing::queueEntry("b");
    // Gives the entry an item JSON of its own, so the test can check that it travels inside the
    // entry's text.
    current->setItemJson(R"({"Id":"b","ServerId":"srv-1"})");
    const std::vector queue = {testing::queueEntry("a"), current};
    const WCPlaybackStateUpdateData state(PlayerEvent::fileDidLoad, current, queue);

    EXPECT_EQ(state.playerEvent(), PlayerEvent::fileDidLoad);
    // The stored texts must equal what the entry and the queue write themselves, so the watch gets
    // the same JSON as any other reader of these items.
    EXPECT_EQ(state.currentItemJson(), current->toJson());
    EXPECT_EQ(state.currentPlayQueueJson(), MediaItem::mediaItemsToJson(queue));

    // The texts stay texts in the payload's JSON: the watch decodes twice.
    const auto written = json::parse(json::encode(state));
    ASSERT_TRUE(written.at("currentItemJson").is_string());
    // The entry's text is its own JSON, keyed "ItemId", and not the item JSON set above; that item
    // JSON travels inside it.
    EXPECT_EQ(json::parse(written.at("currentItemJson").get<std::string>()).at("ItemId"), "b");
    ASSERT_TRUE(written.at("currentPlayQueueJson").is_string());
    EXPECT_EQ(json::parse(written.at("currentPlayQueueJson").get<std::string>()).size(), 2u);

    // Round-trips the whole state; equality compares the stored texts.
    const auto read = json::decode<WCPlaybackStateUpdateData>(json::encode(state));
    EXPECT_EQ(read, state);
    const auto item = read.currentItem();
    ASSERT_TRUE(item);
    // The rebuilt entry is a new object, not the pointer that was passed in.
    EXPECT_NE(item, current);
    EXPECT_EQ(item->itemId(), "b");
    // Expects the playlist item id that the helper gives an entry, carried through the text.
    EXPECT_EQ(item->playlistItemId(), "pl-b");
    EXPECT_EQ(item->itemJson(), current->itemJson());
    const auto entries = read.currentPlayQueue();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ(entries->at(0)->itemId(), "a");
    EXPECT_EQ(entries->at(1)->title(), "Title b");
}

// No text is stored when its input is null or cannot be written. For a queue, one null entry drops
// the whole queue text, while the entry beside it is kept.
TEST(WCPlaybackStateUpdateData, TextsAreAbsentWhenTheirInputIsAbsentOrUnwritable) {
    struct Case {
        std::string name;
        WCPlaybackStateUpdateData state;
        bool hasItem;
        bool hasQueue;
    };
    const std::vector<Case> cases = {
        {"nothing", WCPlaybackStateUpdateData(PlayerEvent::paused), false, false},
        {"a null entry", WCPlaybackStateUpdateData(PlayerEvent::paused, nullptr, std::nullopt), false, false},
        {"a queue holding a null entry",
         WCPlaybackStateUpdateData(PlayerEvent::fileDidLoad, testing::queueEntry("a"),
                                   std::vector<std::shared_ptr<MediaItem>>{nullptr}),
         true, false},
        {"an empty queue",
         WCPlaybackStateUpdateData(PlayerEvent::fileDidLoad, nullptr, std::vector<std::shared_ptr<MediaItem>>{}),
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.state.currentItemJson().has_value(), c.hasItem);
        EXPECT_EQ(c.state.currentPlayQueueJson().has_value(), c.hasQueue);
        // The decoded accessors follow the texts: no text gives no entry and no queue.
        EXPECT_EQ(static_cast<bool>(c.state.currentItem()), c.hasItem);
        EXPECT_EQ(c.state.currentPlayQueue().has_value(), c.hasQueue);
    }
    // An empty queue is not an absent one: it is written as "[]" and reads back as an empty
    // vector.
    const auto empty = WCPlaybackStateUpdateData(PlayerEvent::fileDidLoad, nullptr,
                                                 std::vector<std::shared_ptr<MediaItem>>{});
    EXPECT_EQ(empty.currentPlayQueueJson(), "[]");
    EXPECT_TRUE(empty.currentPlayQueue()->empty());
}

// The texts are checked only when they are decoded into items, so bad inner JSON still lets the
// outer payload read.
TEST(WCPlaybackStateUpdateData, UnreadableTextsGiveNoneButThePayloadReads) {
    const auto state = json::decode<WCPlaybackStateUpdateData>(
        R"({"playerEvent":"fileDidLoad","currentItemJson":"{\"ItemId\":1}","currentPlayQueueJson":"not json"})");
    // The item text is valid JSON, so it is kept as given, but the number under ItemId stops it
    // from decoding into an entry.
    EXPECT_EQ(state.currentItemJson(), R"({"ItemId":1})");
    EXPECT_FALSE(state.currentItem());
    EXPECT_FALSE(state.currentPlayQueue());
}

// Every event listed must encode as an object holding only playerEvent with its raw value, and
// decode back to the same event.
TEST(WCPlaybackStateUpdateData, EveryEventTravelsAsItsRawValue) {
    for (const auto event : {PlayerEvent::fileDidLoad, PlayerEvent::fileDidEnd, PlayerEvent::paused,
                             PlayerEvent::unpaused, PlayerEvent::shutdown}) {
        SCOPED_TRACE(std::string(rawValue(event)));
        const WCPlaybackStateUpdateData state(event);
        EXPECT_EQ(json::parse(json::encode(state)),
                  json::Value({{"playerEvent", std::string(rawValue(event))}}));
        EXPECT_EQ(json::decode<WCPlaybackStateUpdateData>(json::encode(state)).playerEvent(), event);
    }
}

// The credentials document is nested under a single key; the round trip must give a value equal to
// the original.
TEST(WCCredentialsData, RoundTripsTheWholeCredentialsDocument) {
    const WCCredentialsData data(testing::sampleCredentials());
    const auto text = json::encode(data);
    EXPECT_EQ(json::parse(text).size(), 1u);
    EXPECT_EQ(json::decode<WCCredentialsData>(text), data);
    // The fractional part of the date must survive the round trip.
    EXPECT_EQ(json::decode<WCCredentialsData>(text).credentials().Servers.at(0).DateLastAccessed,
              platform::Date{800000000.25});
}

} // namespace
} // namespace quro
