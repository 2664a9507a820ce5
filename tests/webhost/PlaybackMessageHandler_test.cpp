/*
 * Drives the page-message handler with a message name and a JSON body, and checks what it asks of
 * playback. RecordingPlayback stands in for playback and turns every call into one text line, so a
 * whole run can be compared as a list of strings. The expectations pin how loosely typed bodies
 * are read: numbers serve as booleans, fractions are truncated, oversized values clamp, and wrong
 * types fall back to defaults.
 */
#include "webhost/PlaybackMessageHandler.h"

#include "webhost/BridgeHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quro {
namespace {

/// Writes each call as one line.
class RecordingPlayback : public PagePlayback {
public:
    std::vector<std::string> calls;

    // A present value is shown in quotes and an absent one as `none`, so an empty string stays
    // distinct from a missing value.
    static std::string text(const std::optional<std::string>& value) { return value ? "'" + *value + "'" : "none"; }

    void setPlaybackIsLocal(bool isLocal, const std::optional<std::string>& playerId) override {
        calls.push_back("setPlaybackIsLocal " + std::to_string(isLocal) + " " + text(playerId));
    }
    void playVideo(const std::optional<std::string>& url, bool isLocal, const std::optional<std::string>& itemId,
                   const std::optional<std::string>& itemJson, const std::optional<std::string>& sourceJson,
                   bool isTranscoding, std::int64_t start, std::int32_t video, std::int32_t audio, std::int32_t subtitle,
                   const std::optional<std::string>& poster) override {
        calls.push_back("playVideo " + text(url) + " " + std::to_string(isLocal) + " " + text(itemId) + " " +
                        text(itemJson) + " " + text(sourceJson) + " " + std::to_string(isTranscoding) + " " +
                        std::to_string(start) + " " + std::to_string(video) + " " + std::to_string(audio) + " " +
                        std::to_string(subtitle) + " " + text(poster));
    }
    void playAudio(const std::optional<std::string>& items, bool isLocal, const std::optional<std::string>& sourceJson,
                   std::int32_t index, std::int64_t start) override {
        calls.push_back("playAudio " + text(items) + " " + std::to_string(isLocal) + " " + text(sourceJson) + " " +
                        std::to_string(index) + " " + std::to_string(start));
    }
    void execute(const std::string& name, const json::Value& argument) override {
        // A null argument adds nothing to the line; any other argument is appended as its JSON
        // text.
        calls.push_back("execute " + name + (argument.is_null() ? "" : " " + argument.dump()));
    }
    void queueItems(const std::vector<std::shared_ptr<MediaItem>>& items, bool next) override {
        std::string ids;
        // Every id is followed by a comma, including the last one, so two items record as `a,a,`.
        for (const auto& item : items)
            ids += item->itemId() + ",";
        calls.push_back("queueItems [" + ids + "] " + std::to_string(next));
    }
    void removeFromPlaylistAtIndex(std::int32_t index) override { calls.push_back("remove " + std::to_string(index)); }
    void movePlaylistItemFromIndex(std::int32_t from, std::int32_t to) override {
        calls.push_back("move " + std::to_string(from) + " " + std::to_string(to));
    }
    std::int64_t currentMediaType() const override { return 0; }
};

TEST(PlaybackMessageHandlerTest, EachMessageReadsItsBodyAndCallsPlayback) {
    struct Case {
        const char* name;
        const char* body;
        std::vector<std::string> calls;
    };
    // One serialized queue entry whose ItemId is "a". It is used below to build an items string
    // holding two entries.
    const std::string entry = R"({"Path":"http://h/a","Title":"","Album":"","Artist":"","CoverUrl":"","ServerId":"s","ItemId":"a","PlaylistItemId":"p"})";
    // The cases are read from the recorded lines. playVideo and playAudio first mark playback as
    // local with no player id. A null body yields defaults: zeros, false and `none`. The value 1.9
    // becomes 1, and 1e12 clamps to 2147483647. An items array is passed on as its JSON text.
    // Without `command`, sendMpvCommand makes no call. A non-numeric index reads as 0. An items
    // string that is not a list queues nothing.
    const std::vector<Case> cases = {
        {"setPlaybackMode", R"({"isLocalPlayback":1,"playerId":"carplay"})", {"setPlaybackIsLocal 1 'carplay'"}},
        {"setPlaybackMode", R"({"isLocalPlayback":false,"playerId":null})", {"setPlaybackIsLocal 0 none"}},
        {"playVideo",
         R"({"path":"http://h/v","isLocal":true,"itemId":"i","itemJson":"{}","mediaSourceJson":"{\"Id\":\"m\"}","isTranscoding":0,"startPosMs":12345678901,"videoStreamIndex":0,"audioStreamIndex":1.9,"subtitleStreamIndex":-1,"posterUrl":null})",
         {"setPlaybackIsLocal 1 none", "playVideo 'http://h/v' 1 'i' '{}' '{\"Id\":\"m\"}' 0 12345678901 0 1 -1 none"}},
        {"playVideo", "null", {"setPlaybackIsLocal 1 none", "playVideo none 0 none none none 0 0 0 0 0 none"}},
        {"playAudio", R"({"items":"[]","isLocal":true,"mediaSourceJson":"{}","startIndex":3,"startPosMs":500})",
         {"setPlaybackIsLocal 1 none", "playAudio '[]' 1 '{}' 3 500"}},
        {"playAudio", R"({"items":[{"a":1}],"startIndex":1e12})",
         {"setPlaybackIsLocal 1 none", "playAudio '[{\"a\":1}]' 0 none 2147483647 0"}},
        {"sendMpvCommand", R"({"command":"playAtIndex","arg":2})", {"execute playAtIndex 2"}},
        {"sendMpvCommand", R"({"command":"stop"})", {"execute stop"}},
        {"sendMpvCommand", R"({"arg":2})", {}},
        {"removeFromPlaylist", R"({"index":4})", {"remove 4"}},
        {"movePlaylistItem", R"({"oldIndex":1,"newIndex":"x"})", {"move 1 0"}},
        {"queueItems", "{\"items\":\"not a list\",\"next\":true}", {"queueItems [] 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.body);
        auto playback = std::make_shared<RecordingPlayback>();
        PlaybackMessageHandler handler(playback);
        // The message carries its name, the parsed body and the page URL it came from.
        handler.userContentController({c.name, json::parse(c.body), "http://localhost:12344/index.html"});
        EXPECT_EQ(playback->calls, c.calls);
    }

    // A fresh handler parses a JSON-string list of two entries into media items. With `next`
    // absent, the call defaults to false.
    auto playback = std::make_shared<RecordingPlayback>();
    PlaybackMessageHandler handler(playback);
    handler.userContentController({"queueItems", json::Value{{"items", "[" + entry + "," + entry + "]"}}, ""});
    EXPECT_THAT(playback->calls, ::testing::ElementsAre("queueItems [a,a,] 0"));
}

} // namespace
} // namespace quro
