/*
 * Tests that LocalJsPlayerEventHandler turns each player callback into exactly one JavaScript
 * statement. The statement is addressed to the page object that its client number selects, with
 * strings quoted and numbers spelled as JavaScript reads them. A RecordingPage plays the web page
 * and keeps every script it is given. The last test runs those scripts in a JavaScriptCore context
 * to prove that each value arrives unchanged. The handler does not keep the page alive, and the
 * client must be set before the calls that should reach the other object.
 */
#include "playback/LocalJsPlayerEventHandler.h"

#include "QuroKitModel/MediaItem.h"
#include "support/RecordingPage.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <cmath>
#include <functional>
#include <limits>

namespace quro {
namespace {

using testing::RecordingPage;

// Builds media items that differ only in playlist item id and optional item JSON; the playlist
// cases show that only entries whose JSON is set reach the script.
std::shared_ptr<MediaItem> entry(std::string playlistItemId, std::optional<std::string> itemJson) {
    auto item = std::make_shared<MediaItem>("http://h/a.mp3", "Title", "Album", "Artist", "", "server-1", "item-1",
                                            std::move(playlistItemId));
    item->setItemJson(std::move(itemJson));
    return item;
}

// One row of the table: client picks the page object (1 is the audio player, 0 or any other number
// the video player), call drives the handler once, and script is the single statement expected.
struct ScriptCase {
    std::string name;
    std::int64_t client;
    std::function<void(JSPlayerEventDelegate&)> call;
    std::string script;
};

TEST(LocalJsPlayerEventHandlerTest, EachCallWritesOneScriptToThePageObjectOfItsClient) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<ScriptCase> cases = {
        {"event to the audio player", 1, [](auto& w) { w.onEvent("ended"); }, R"(MpvAudioPlayer.onEvent("ended");)"},
        {"event to the video player", 0, [](auto& w) { w.onEvent("ended"); }, R"(MpvVideoPlayer.onEvent("ended");)"},
        {"any other client is the video player", 7, [](auto& w) { w.onEvent("ended"); },
         R"(MpvVideoPlayer.onEvent("ended");)"},
        {"an error and its reason, quoted", 0, [](auto& w) { w.onError("Named \"nas\"\n</script>"); },
         R"(MpvVideoPlayer.onEvent("error", "Named \"nas\"\n\u003c/script\u003e");)"},
        {"flag", 0, [](auto& w) { w.onPropertyChange("pause", true); },
         R"(MpvVideoPlayer.onPropertyChange("pause", true);)"},
        {"flag off", 1, [](auto& w) { w.onPropertyChange("pause", false); },
         R"(MpvAudioPlayer.onPropertyChange("pause", false);)"},
        {"whole double", 0, [](auto& w) { w.onPropertyChange("time-pos", NumberObject(1500.0)); },
         R"(MpvVideoPlayer.onPropertyChange("time-pos", 1500);)"},
        {"fractional double", 0, [](auto& w) { w.onPropertyChange("speed", NumberObject(1234.5)); },
         R"(MpvVideoPlayer.onPropertyChange("speed", 1234.5);)"},
        {"integer", 0, [](auto& w) { w.onPropertyChange("playlist-pos", NumberObject(3)); },
         R"(MpvVideoPlayer.onPropertyChange("playlist-pos", 3);)"},
        {"NaN in its JavaScript spelling", 0, [nan](auto& w) { w.onPropertyChange("duration", NumberObject(nan)); },
         R"(MpvVideoPlayer.onPropertyChange("duration", NaN);)"},
        {"text", 1, [](auto& w) { w.onPropertyChange("repeat-mode", std::string("RepeatAll")); },
         R"(MpvAudioPlayer.onPropertyChange("repeat-mode", "RepeatAll");)"},
        {"text with quotes stays one value", 1,
         [](auto& w) { w.onPropertyChange("playlistItemId", std::string("a');alert(1);//\"")); },
         R"(MpvAudioPlayer.onPropertyChange("playlistItemId", "a\');alert(1);//\"");)"},
        {"cache range always with a fraction", 0, [](auto& w) { w.onCacheUpdateWithStart(0, 1500); },
         "MpvVideoPlayer.onCacheUpdate(0.0, 1500.0);"},
        {"cache range shortest form", 0, [](auto& w) { w.onCacheUpdateWithStart(0.1, 1e16); },
         "MpvVideoPlayer.onCacheUpdate(0.1, 1e+16);"},
        {"cache range infinite", 0, [inf](auto& w) { w.onCacheUpdateWithStart(-inf, inf); },
         "MpvVideoPlayer.onCacheUpdate(-Infinity, Infinity);"},
        {"volume", 0, [](auto& w) { w.notifyVolumeChange(35); }, "MpvVideoPlayer.notifyVolumeChange(35, true);"},
        {"playlist of the entries with item JSON", 1,
         [](auto& w) { w.onPlaylistChanged({entry("p0", std::nullopt), entry("p1", R"({"Id":"b"})")}); },
         R"(MpvAudioPlayer.onPlaylistChanged(["{\"Id\":\"b\"}"]);)"},
        {"two entries", 1,
         [](auto& w) { w.onPlaylistChanged({entry("p0", R"({"Id":"a"})"), entry("p1", R"({"Id":"b"})")}); },
         R"(MpvAudioPlayer.onPlaylistChanged(["{\"Id\":\"a\"}", "{\"Id\":\"b\"}"]);)"},
        {"playlist without item JSON", 1, [](auto& w) { w.onPlaylistChanged({entry("p0", std::nullopt)}); },
         "MpvAudioPlayer.onPlaylistChanged([]);"},
        {"removed", 1, [](auto& w) { w.onPlaylistItemRemovedWithPlaylistItemId("playlistItem2"); },
         R"(MpvAudioPlayer.onPlaylistItemRemoved("playlistItem2");)"},
        {"moved", 1, [](auto& w) { w.onPlaylistItemMovedWithPlaylistItemId("playlistItem2", 5); },
         R"(MpvAudioPlayer.onPlaylistItemMoved("playlistItem2", 5);)"},
    };
    // A fresh page and handler per case, so the vector comparison fails on a missing script as
    // well as on an extra one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = std::make_shared<RecordingPage>();
        LocalJsPlayerEventHandler writer(page);
        // The client decides which object name the script carries, so it is set before the call.
        writer.setClient(c.client);
        c.call(writer);
        EXPECT_EQ(page->scripts(), std::vector<std::string>{c.script});
    }
}

// A handler never given a client is client 0, so its scripts go to MpvVideoPlayer until
// setClient(1) moves them to MpvAudioPlayer.
TEST(LocalJsPlayerEventHandlerTest, StartsWithTheVideoPlayer) {
    auto page = std::make_shared<RecordingPage>();
    LocalJsPlayerEventHandler writer(page);
    EXPECT_EQ(writer.client(), 0);
    EXPECT_EQ(writer.jsObjectName(), "MpvVideoPlayer");
    writer.setClient(1);
    EXPECT_EQ(writer.jsObjectName(), "MpvAudioPlayer");
}

// After the test drops the only shared pointer to the page, every kind of call must return without
// reaching it, and webview() then reports null.
TEST(LocalJsPlayerEventHandlerTest, WritesNothingOnceTheHostIsGone) {
    auto page = std::make_shared<RecordingPage>();
    LocalJsPlayerEventHandler writer(page);
    page.reset();
    writer.onEvent("ended");
    writer.onPropertyChange("pause", true);
    writer.onPlaylistChanged({entry("p0", "{}")});
    writer.notifyVolumeChange(3);
    EXPECT_EQ(writer.webview(), nullptr);
}

/// An override naming a page object that is no plain identifier makes nothing reach the page.
class OddObjectWriter : public LocalJsPlayerEventHandler {
public:
    using LocalJsPlayerEventHandler::LocalJsPlayerEventHandler;
    // Returns a name that is not a plain identifier, so the handler must refuse to build a script
    // around it.
    std::string jsObjectName() const override { return "alert(1);x"; }
};

// The object name is read through the virtual jsObjectName at write time and checked there: the
// page records no script at all.
TEST(LocalJsPlayerEventHandlerTest, AnObjectNameThatIsNoIdentifierWritesNothing) {
    auto page = std::make_shared<RecordingPage>();
    OddObjectWriter writer(page);
    writer.onEvent("ended");
    EXPECT_TRUE(page->scripts().empty());
}

/// Runs the scripts against a page object that records each call's arguments as JSON.
std::string runInPage(const std::vector<std::string>& scripts) {
    // A fresh context per call. The prelude defines got and two Proxy objects whose every property
    // is a function that pushes [methodName, ...arguments] onto got, so any call the scripts make
    // is recorded without the handler's methods being defined.
    JSCContext* context = jsc_context_new();
    g_object_unref(jsc_context_evaluate(context, R"(
        var got = [];
        function recorder() {
            return new Proxy({}, { get: function (target, name) {
                return function () { got.push([name].concat(Array.prototype.slice.call(arguments))); };
            } });
        }
        var MpvVideoPlayer = recorder(); var MpvAudioPlayer = recorder();)",
                                            -1));
    // Scripts run in order in one context, so both objects' calls land in got in the order they
    // were written.
    for (const auto& script : scripts)
        g_object_unref(jsc_context_evaluate(context, script.c_str(), -1));
    // JSON.stringify turns the recorded calls into one string to compare; numbers take
    // JavaScript's form, so 0.0 comes back as 0.
    JSCValue* got = jsc_context_evaluate(context, "JSON.stringify(got)", -1);
    // jsc_value_to_string hands back a newly allocated string, freed with g_free once copied; the
    // value and context are then released.
    gchar* text = jsc_value_to_string(got);
    std::string result = text;
    g_free(text);
    g_object_unref(got);
    g_object_unref(context);
    return result;
}

TEST(LocalJsPlayerEventHandlerTest, ThePageReceivesEachValueAsItWasGiven) {
    auto page = std::make_shared<RecordingPage>();
    LocalJsPlayerEventHandler writer(page);
    // Mixes single and double quotes, a closing script tag, U+2028 and a trailing backslash, each
    // of which the quoting must keep inside one string literal.
    const std::string hostileId = "it's \"x\"</script>\u2028);alert(1);//\\";
    writer.setClient(1);
    writer.onPropertyChange("playlistItemId", hostileId);
    writer.onPlaylistChanged({entry("p0", R"({"Name":"Rock 'n' Roll","Line":"a\nb"})")});
    writer.setClient(0);
    writer.onCacheUpdateWithStart(0, 1500.5);
    writer.onPropertyChange("pause", true);
    writer.onPlaylistItemMovedWithPlaylistItemId(hostileId, 2);

    // JSON.stringify leaves U+2028 as it is.
    const std::string hostileJson = std::string(R"(it's \"x\"</script>)") + "\u2028" + R"();alert(1);//\\)";
    // JSON.stringify escapes the double quotes and the backslash once more, so hostileJson is
    // hostileId written as JSON. The playlist entry comes back as the very string it was, with its
    // apostrophes and its escaped newline.
    EXPECT_EQ(runInPage(page->scripts()),
              R"([["onPropertyChange","playlistItemId",")" + hostileJson + R"("],)" +
                  R"(["onPlaylistChanged",["{\"Name\":\"Rock 'n' Roll\",\"Line\":\"a\\nb\"}"]],)" +
                  R"(["onCacheUpdate",0,1500.5],["onPropertyChange","pause",true],)" +
                  R"(["onPlaylistItemMoved",")" + hostileJson + R"(",2]])");
}

} // namespace
} // namespace quro
