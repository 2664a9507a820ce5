/*
 * Tests the mpv-backed player at two levels. The first half checks pure functions one table at a
 * time: each turns server media-source JSON, subtitle styles, aspect modes, clearance shares or
 * addresses into engine options, load nodes, positions or track ids. The second half uses a
 * fixture that builds a NativeMpvPlayer on null video and audio outputs, plays generated WAV files
 * from the test Documents folder, and watches the results through a recording delegate and direct
 * engine property reads. Engine fatal errors are turned into thrown MpvFailure exceptions for the
 * whole test, and the previous handler is restored afterwards. Most player calls finish
 * asynchronously, so each assertion first runs the main queue until an event, property or call
 * appears, within a time limit.
 */
#include "playback/NativeMpvPlayer.h"

#include "QuroKitModel/MediaItem.h"
#include "QuroKitModel/MediaSourceInfo.h"
#include "connection/AppSettings.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "playback/MpvFatalError.h"
#include "playback/MpvLoadCommand.h"
#include "playback/MpvMediaAddress.h"
#include "playback/MpvMediaOptions.h"
#include "playback/MpvTrackMapping.h"
#include "playback/VolumeController.h"
#include "support/PlayerTesting.h"
#include "support/TestAudio.h"
#include "support/FakeSystemVolume.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quro {
namespace {

using testing::MpvFailure;
using testing::titles;

using namespace std::chrono_literals;
using platform::MainQueue;

// ---- pure mappings ----

std::shared_ptr<MediaSourceInfo> sourceFromJson(const std::string& json) {
    // Parses the JSON and records a parse failure as a non-fatal test failure, but still returns
    // the null pointer so that callers can assert on it themselves.
    auto source = MediaSourceInfo::initWithJson(json);
    EXPECT_NE(source, nullptr) << json;
    return source;
}

/// A source with a run time and the given stream objects.
std::shared_ptr<MediaSourceInfo> sourceWithStreams(const std::string& streams, bool infinite = false) {
    // A RunTimeTicks of 600000000 gives every source a run time, so only `infinite` decides
    // whether the option mapping treats it as live. `streams` is spliced raw into the array, so an
    // empty string gives an empty stream list.
    return sourceFromJson(R"({"RunTimeTicks":600000000,"IsInfiniteStream":)" + std::string(infinite ? "true" : "false") +
                          R"(,"MediaStreams":[)" + streams + "]}");
}

TEST(NativeMpvPlayerTrackMapping, ServerStreamIndexesSelectTheEngineTrackAtTheSameOrdinal) {
    // Seven streams with server indexes 0 to 6: audio at 1, 2 and 6; embedded subtitles at 3 and
    // 5; and an external subtitle at 4 between them.
    const std::string streams =
        R"({"Type":"Video","Index":0},{"Type":"Audio","Index":1},{"Type":"Audio","Index":2},)"
        R"({"Type":"Subtitle","Index":3},{"Type":"Subtitle","Index":4,"IsExternal":true},)"
        R"({"Type":"Subtitle","Index":5},{"Type":"Audio","Index":6})";
    const auto source = sourceWithStreams(streams);
    ASSERT_NE(source, nullptr);
    // `kind` picks which ordinal helper runs. `engineIds` lists the engine's track ids of that
    // kind, in order. `expected` is the id found at the resulting ordinal, or none when the
    // ordinal falls past the list.
    struct Case {
        const char* kind;
        std::int64_t serverIndex;
        std::vector<std::int64_t> engineIds;
        std::optional<std::int64_t> expected;
    };
    // Server audio 6 is the third audio stream, so it gets id 3 from {1,2,3}; with only {1,2}
    // there is no third track and no id. Audio 3 is a subtitle, so every audio stream counts and
    // the ordinal lands on the fourth id, 7. Subtitle 5 is the second embedded one, with 4
    // skipped, so it gives id 2.
    const std::vector<Case> cases = {
        {"audio", 1, {1, 2, 3}, 1},
        {"audio", 2, {1, 2, 3}, 2},
        {"audio", 6, {1, 2, 3}, 3},
        {"audio", 6, {1, 2}, std::nullopt},
        // An index the source does not list counts every audio stream: past the engine's list.
        {"audio", 9, {1, 2, 3}, std::nullopt},
        {"audio", 3, {4, 5, 6, 7}, 7},
        {"sub", 3, {1, 2}, 1},
        // External streams do not count among the embedded ones.
        {"sub", 5, {1, 2}, 2},
        {"sub", 4, {1, 2}, std::nullopt},
        {"sub", 5, {8}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.serverIndex));
        // Both helpers reduce a server index to a position among streams of that kind. trackIdAt
        // then looks that position up in the engine's list, so the two sides only have to agree on
        // order, not on numbering.
        const std::size_t ordinal = std::string(c.kind) == "audio"
                                        ? audioStreamOrdinal(source->MediaStreams(), c.serverIndex)
                                        : embeddedSubtitleChoice(source->MediaStreams(), c.serverIndex).ordinal;
        EXPECT_EQ(trackIdAt(c.engineIds, ordinal), c.expected);
    }
    // embeddedSubtitleChoice also returns the stream it matched, and a null stream for an external
    // one. subtitleStream finds any subtitle by index, external ones included, but returns null
    // for a stream of another type, such as audio index 1.
    EXPECT_EQ(embeddedSubtitleChoice(source->MediaStreams(), 5).stream->index(), 5);
    EXPECT_EQ(embeddedSubtitleChoice(source->MediaStreams(), 4).stream, nullptr);
    EXPECT_EQ(subtitleStream(source->MediaStreams(), 4)->index(), 4);
    EXPECT_EQ(subtitleStream(source->MediaStreams(), 1), nullptr);
}

TEST(NativeMpvPlayerTrackMapping, TeletextPagesComeFromTheExtraData) {
    struct Case {
        std::string extradata;
        std::optional<std::int64_t> page;
    };
    // The cases read the three characters after the first eleven. Extradata shorter than that
    // gives no page. When the hundreds place is 0 or not a digit, the page lands in the 800s: 050
    // gives 850 and xx0 gives 800.
    const std::vector<Case> cases = {
        {"0123456789A888xyz", 888},
        {"0123456789A050xyz", 850},
        {"0123456789Axx0xyz", 800},
        {"0123456789A12", std::nullopt},
        {"0123456789A123", 123},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extradata);
        // The extradata is spliced into the JSON unescaped, so the case strings must contain no
        // quotes or backslashes.
        const auto stream = MediaStream::initWithJson(R"({"Type":"Subtitle","Codec":"dvb_teletext","Extradata":")" +
                                                      c.extradata + "\"}");
        ASSERT_NE(stream, nullptr);
        EXPECT_TRUE(isDvbTeletext(*stream));
        EXPECT_EQ(dvbTeletextPage(*stream), c.page);
    }
    // Only the dvb_teletext codec counts, so a subrip stream is not teletext.
    EXPECT_FALSE(isDvbTeletext(*MediaStream::initWithJson(R"({"Codec":"subrip"})")));
}

TEST(NativeMpvPlayerMediaOptions, EachMediaSourceGetsItsEngineOptions) {
    // The options expected for a live source: long demuxer read-ahead and cache, forced
    // seekability, precise seeks and a short probe duration of 3.
    const MpvOptionList live = {{"demuxer-readahead-secs", "1800"},
                                {"cache-secs", "1800"},
                                {"force-seekable", "yes"},
                                {"hr-seek", "yes"},
                                {"demuxer-lavf-analyzeduration", "3"}};
    // Appends `rest` after `first`, because the expected lists put the live or gapless options
    // ahead of the per-source trio.
    const auto with = [](MpvOptionList first, const MpvOptionList& rest) {
        first.insert(first.end(), rest.begin(), rest.end());
        return first;
    };
    // The baseline trio for a progressive source played directly: init failures do not stop
    // playback, hardware decoding is on, and there is no video filter.
    const MpvOptionList plain = {{"stop-playback-on-init-failure", "no"}, {"hwdec", "yes"}, {"vf", ""}};
    struct Case {
        std::string label;
        std::shared_ptr<MediaSourceInfo> source;
        std::int64_t mediaType;
        bool transcoded;
        MpvOptionList expected;
    };
    // Interlacing counts only on a video stream, where it selects auto-copy decoding and a bwdif
    // filter. AC3 or E-AC3 audio in any letter case, or transcoding, makes init failures stop
    // playback. Media type 0 puts weak gapless audio first. An infinite stream, a missing run time
    // or a null source puts the live options first.
    const std::vector<Case> cases = {
        {"progressive video", sourceWithStreams(R"({"Type":"Video","IsInterlaced":false},{"Type":"Audio","Codec":"aac"})"),
         1, false, plain},
        {"interlaced video", sourceWithStreams(R"({"Type":"Video","IsInterlaced":true})"), 1, false,
         {{"stop-playback-on-init-failure", "no"}, {"hwdec", "auto-copy"}, {"vf", "bwdif"}}},
        {"interlaced flag on an audio stream", sourceWithStreams(R"({"Type":"Audio","IsInterlaced":true})"), 1, false,
         plain},
        {"AC3 audio", sourceWithStreams(R"({"Type":"Audio","Codec":"AC3"})"), 1, false,
         {{"stop-playback-on-init-failure", "yes"}, {"hwdec", "yes"}, {"vf", ""}}},
        {"E-AC3 audio", sourceWithStreams(R"({"Type":"Audio","Codec":"eac3"})"), 1, false,
         {{"stop-playback-on-init-failure", "yes"}, {"hwdec", "yes"}, {"vf", ""}}},
        {"ac3 codec on a subtitle stream", sourceWithStreams(R"({"Type":"Subtitle","Codec":"ac3"})"), 1, false, plain},
        {"transcode", sourceWithStreams(R"({"Type":"Video"})"), 1, true,
         {{"stop-playback-on-init-failure", "yes"}, {"hwdec", "yes"}, {"vf", ""}}},
        {"audio queue", sourceWithStreams(R"({"Type":"Audio","Codec":"flac"})"), 0, false,
         with({{"gapless-audio", "weak"}}, plain)},
        {"infinite stream", sourceWithStreams(R"({"Type":"Video"})", true), 1, false, with(live, plain)},
        {"no run time", sourceFromJson(R"({"MediaStreams":[]})"), 1, false, with(live, plain)},
        {"source that did not decode, transcoded", nullptr, 1, true,
         with(live, {{"stop-playback-on-init-failure", "yes"}, {"hwdec", "yes"}, {"vf", ""}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The source is passed as a raw pointer, so a null shared_ptr exercises the path with no
        // source at all.
        EXPECT_EQ(mediaSourceOptions(c.source.get(), c.mediaType, c.transcoded), c.expected);
    }
}

TEST(NativeMpvPlayerMediaOptions, SubtitleStylesBecomeSizeColoursAndFont) {
    struct Case {
        std::string label;
        SubtitleStyles styles;
        MpvOptionList expected;
        std::vector<std::string> logged;
    };
    // Builds styles from one size, a text colour, a background colour and an opacity; every other
    // field keeps its default.
    const auto styles = [](SubtitleTextSize size, std::string color, std::string background, float opacity) {
        SubtitleStyles result;
        result.textSize = size;
        result.textColor = std::move(color);
        result.textBackground = std::move(background);
        result.textBackgroundOpacity = opacity;
        return result;
    };
    const std::pair<std::string, std::string> font = {"sub-font", "Noto Sans CJK TC Regular"};
    // Every text has an outline that sets it off from the picture: black around light text,
    // white around dark text.
    const std::pair<std::string, std::string> blackOutline = {"sub-border-color", "#FF000000"};
    const std::pair<std::string, std::string> whiteOutline = {"sub-border-color", "#FFFFFFFF"};
    // The outline colour, outline size and font appear in every case, even when a colour is
    // rejected, so only the colour pairs vary between rows.
    const std::pair<std::string, std::string> outlineSize = {"sub-border-size", "3"};
    // Sizes run 35, 45, 55, 65, 75 and 85 from smaller to extralarge, and the default is 55. The
    // text colour is trimmed and upper-cased. A three-digit background expands to six digits and
    // takes an alpha byte from the opacity clamped to 0..1: 0.5 gives 80, 2.0 gives FF and -1
    // gives 00. Malformed colours are logged as invalid and left out.
    const std::vector<Case> cases = {
        {"defaults", SubtitleStyles{}, {{"sub-font-size", "55"}, {"sub-color", "#FFFFFF"}, blackOutline, outlineSize, font},
         {"Subtitle text size 55", "Subtitle font color #FFFFFF"}},
        {"short background with half opacity",
         styles(SubtitleTextSize::smaller, " #ff000080 ", "#0f0", 0.5F),
         {{"sub-font-size", "35"}, {"sub-color", "#FF000080"}, whiteOutline, outlineSize, {"sub-back-color", "#8000FF00"}, font},
         {"Subtitle text size 35", "Subtitle font color #FF000080", "Subtitle background color #8000FF00"}},
        {"long background, opacity clamped", styles(SubtitleTextSize::extralarge, "#abcdef", "#102030", 2.0F),
         {{"sub-font-size", "85"}, {"sub-color", "#ABCDEF"}, blackOutline, outlineSize, {"sub-back-color", "#FF102030"}, font},
         {"Subtitle text size 85", "Subtitle font color #ABCDEF", "Subtitle background color #FF102030"}},
        {"invalid colours are not applied", styles(SubtitleTextSize::large, "red", "#12", 0.0F),
         {{"sub-font-size", "65"}, blackOutline, outlineSize, font},
         {"Subtitle text size 65", "Invalid subtitle font color RED", "Invalid subtitle background color #12"}},
        {"background with a letter out of hex", styles(SubtitleTextSize::larger, "#000000", "#00g", -1.0F),
         {{"sub-font-size", "75"}, {"sub-color", "#000000"}, whiteOutline, outlineSize, font},
         {"Subtitle text size 75", "Subtitle font color #000000", "Invalid subtitle background color #00G"}},
        {"clear background", styles(SubtitleTextSize::small, "#000000", "#000", -1.0F),
         {{"sub-font-size", "45"}, {"sub-color", "#000000"}, whiteOutline, outlineSize, {"sub-back-color", "#00000000"}, font},
         {"Subtitle text size 45", "Subtitle font color #000000", "Subtitle background color #00000000"}},
        {"a colour of the right length but no hex counts as white", styles(SubtitleTextSize::small, "#zzzzzz", "transparent", 0.0F),
         {{"sub-font-size", "45"}, {"sub-color", "#ZZZZZZ"}, blackOutline, outlineSize, font},
         {"Subtitle text size 45", "Subtitle font color #ZZZZZZ"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The result carries both the option pairs and the log lines, so a rejected colour shows
        // up only in logLines and as a missing pair.
        const auto chosen = subtitleStyleOptions(c.styles);
        EXPECT_EQ(chosen.options, c.expected);
        EXPECT_EQ(chosen.logLines, c.logged);
    }
}

TEST(NativeMpvPlayerMediaOptions, SubtitlesClearABarCoveringAShareOfTheViewOrKeepTheirPlaceForAnythingElse) {
    // The position is 100 minus the share as a percentage, rounded. A share of 0.125 leaves 87.5,
    // read as 88; 0.1004 leaves 89.96, read as 90. Shares outside 0..1 and non-finite ones give no
    // position.
    const struct {
        double share;
        std::optional<std::string> position;
    } cases[] = {
        {0, "100"},
        {0.125, "88"},
        {0.1004, "90"},
        {0.8, "20"},
        {1, "0"},
        {-0.001, std::nullopt},
        {1.5, std::nullopt},
        {std::nan(""), std::nullopt},
        {INFINITY, std::nullopt},
        {-INFINITY, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.share);
        EXPECT_EQ(subtitlePositionForClearance(c.share), c.position);
    }
}

/// The pairs of a node map whose values are strings; a value of another kind reads "?".
MpvOptionList stringPairs(const mpv_node& map) {
    MpvOptionList pairs;
    // A node that is not a map gives an empty list, which cannot equal any expected list. Keys are
    // read in node order, so comparisons also check argument order.
    if (map.format != MPV_FORMAT_NODE_MAP)
        return pairs;
    for (int i = 0; i < map.u.list->num; ++i) {
        const mpv_node& value = map.u.list->values[i];
        pairs.emplace_back(map.u.list->keys[i], value.format == MPV_FORMAT_STRING ? value.u.string : "?");
    }
    return pairs;
}

TEST(NativeMpvPlayerMediaOptions, ALoadGoesByNamedArgumentsAndItsOptionValuesCannotAddOptions) {
    // Commas, equals signs, quotes and percent signs sit in URLs and option values. Each value
    // must come back out of its own node string unchanged, with no splitting or escaping.
    const std::vector<MpvLoad> cases = {
        {"/home/user/Documents/a.mkv", "replace", {}},
        {"https://media.lan/v?a=1,b=2", "append", {{"start", "90"}}},
        {"https://media.lan/v", "append", {{"aid", "1"}, {"sid", "no"}, {"start", "12.500000"}}},
        // Separators and quotes inside a value stay in that value.
        {"https://media.lan/v", "replace", {{"start", "1,ytdl=yes"}, {"sid", "\"x\""}, {"aid", "%3%abc"}}},
        {"https://media.lan/v", "replace", {{"start", ""}}},
    };
    for (const auto& load : cases) {
        SCOPED_TRACE(load.url);
        MpvLoadNode arguments(load);
        const mpv_node& root = *arguments.node();
        // The root map holds name, url and flags, followed by an options entry only when there are
        // options. That entry is itself a map, which stringPairs reports as "?" at this level.
        MpvOptionList expected = {{"name", "loadfile"}, {"url", load.url}, {"flags", load.flags}};
        if (!load.options.empty())
            expected.emplace_back("options", "?");
        ASSERT_EQ(stringPairs(root), expected);
        if (!load.options.empty()) {
            // The fourth root value is the nested options map. Its pairs must equal the load's
            // options exactly, including an empty start value.
            EXPECT_EQ(stringPairs(root.u.list->values[3]), load.options);
        }
    }
}

TEST(NativeMpvPlayerMediaOptions, AspectRatioTexts) {
    const std::optional<ScreenSize> screen = ScreenSize{1920, 1080};
    struct Case {
        std::string mode;
        std::optional<ScreenSize> screen;
        std::optional<MpvOptionList> expected;
    };
    // Mode names are case-sensitive, and unknown or empty ones give nothing. Fill sets the aspect
    // to the screen's width over its height: 1920/1080 reads 1.777778 and 1080/2340 reads
    // 0.461538. Without a screen size, fill cannot be applied.
    const std::vector<Case> cases = {
        {"auto", screen, MpvOptionList{{"video-unscaled", "no"}, {"video-aspect", "-1"}, {"panscan", "0"}}},
        {"cover", screen, MpvOptionList{{"video-unscaled", "no"}, {"video-aspect", "-1"}, {"panscan", "1"}}},
        {"fill", screen, MpvOptionList{{"video-unscaled", "no"}, {"video-aspect", "1.777778"}, {"panscan", "0"}}},
        {"fill", ScreenSize{1080, 2340}, MpvOptionList{{"video-unscaled", "no"}, {"video-aspect", "0.461538"}, {"panscan", "0"}}},
        {"fill", std::nullopt, std::nullopt},
        {"Auto", screen, std::nullopt},
        {"stretch", screen, std::nullopt},
        {"", screen, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(aspectRatioOptions(c.mode, c.screen), c.expected);
    }
}

TEST(NativeMpvPlayerMediaAddress, OnlyFilesInDocumentsAndWebStreamsReachTheEngine) {
    testing::TestDataRoot dataRoot;
    const auto documents = platform::DataRoot::documents();
    std::filesystem::create_directories(documents / "Videos");
    // A symlink inside Documents that points outside it, so that a path reaching through it can be
    // checked.
    std::filesystem::create_symlink("/etc", documents / "outside");
    const std::string inside = (documents / "Videos" / "a.mkv").string();
    struct Case {
        std::string address;
        std::optional<std::string> expected;
    };
    // An absolute path already inside Documents passes unchanged. Any other path with a leading
    // slash is rooted at Documents, so /etc/passwd becomes Documents/etc/passwd. Paths that climb
    // out with .. or through the symlink are refused. Web addresses pass unchanged, whatever the
    // case of the scheme. A newline, any other scheme, a relative path and empty input are
    // refused.
    const std::vector<Case> cases = {
        {inside, inside},
        {"/Videos/a.mkv", inside},
        {"/etc/passwd", (documents / "etc" / "passwd").string()},
        {"/Videos/../../settings.json", std::nullopt},
        {"/outside/passwd", std::nullopt},
        // Not inside Documents, so taken relative to it.
        {documents.string() + "-other/a.mkv", documents.string() + documents.string() + "-other/a.mkv"},
        {"https://server.example/Videos/1/stream.mkv?api_key=k", "https://server.example/Videos/1/stream.mkv?api_key=k"},
        {"HTTP://server.example/a", "HTTP://server.example/a"},
        {"fd://0", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"lavfi://sine", std::nullopt},
        {"Videos/a.mkv", std::nullopt},
        {"https://server.example/a\nb", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(playableAddress(c.address, documents), c.expected);
    }
    // A local file the page names relative to Documents.
    EXPECT_EQ(documentsFilePath("Videos/a.mkv", documents), inside);
    // A relative path that climbs above Documents is refused here too.
    EXPECT_EQ(documentsFilePath("../a.mkv", documents), std::nullopt);
}

// ---- the player on a real engine ----

using testing::number;
using testing::writeWav;

/// Records listener calls as short texts; follows a media type so that it is told of changes.
class Listener : public PlayerEventDelegate {
public:
    // Reports -1, which is neither of the types the tests use (0 for audio, 1 for video), so the
    // tests can expect the player's type change to be recorded.
    std::optional<std::int64_t> currentMediaType() const override { return -1; }
    void setCurrentMediaType(std::int64_t type) override { record("mediaType:" + std::to_string(type)); }
    void fileWillStart(const std::shared_ptr<MediaItem>& item, const std::optional<std::string>& poster) override {
        // Records the item's title, or "none" for a null item, and the poster, or an empty text
        // when there is none.
        record("willStart:" + (item ? item->title() : std::string("none")) + "," + poster.value_or(""));
    }
    void fileDidLoad() override { record("didLoad"); }
    void fileDidEnd() override { record("didEnd"); }
    void fileDidEndWithErrorCode(std::int32_t) override { record("didEndWithError"); }
    void playbackWillBeReplaced() override { record("replaced"); }
    // Only the position is kept. The tests match the "time:" prefix and parse the rest as
    // milliseconds.
    void onTimeUpdate(double position, double, double) override { record("time:" + number(position)); }
    void onSubtitleDelayChanged(double delay) override { record("subDelay:" + number(delay)); }
    void onPlaybackRateChanged(double rate) override { record("rate:" + number(rate)); }
    void onPlaylistChanged(const std::vector<std::shared_ptr<MediaItem>>& items) override {
        record("playlist:" + std::to_string(items.size()));
    }
    void onVolumeChanged(std::int64_t level, std::int64_t maximum) override {
        record("volume:" + std::to_string(level) + "/" + std::to_string(maximum));
    }
    void shutdown() override { record("shutdown"); }
    // Seeks are only counted, never recorded, so they do not disturb the event sequences the tests
    // compare.
    void seeking() override { ++seeks; }

    /// The seeks the engine began.
    std::atomic<int> seeks{0};

    // Returns a copy taken under the lock, so a reader never sees the list halfway through an
    // append.
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    /// Runs the main queue until an event starts with `prefix` at or after `from`; its position,
    /// or none after a generous limit.
    std::optional<std::size_t> waitFor(const std::string& prefix, std::size_t from = 0) const {
        // Each poll rescans from `from`, so an event recorded before the wait began still counts.
        // Callers pass a later index to require an event after some point.
        std::optional<std::size_t> found;
        MainQueue::runUntil(
            [&] {
                const auto all = events();
                for (std::size_t i = from; i < all.size(); ++i)
                    if (all[i].rfind(prefix, 0) == 0) {
                        found = i;
                        return true;
                    }
                return false;
            },
            30s);
        return found;
    }

private:
    void record(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Keeps every dimming request in order. The tests look only at the last one: true after playAudio,
// false after playVideo.
class RecordingDimming : public ScreenDimming {
public:
    void setAutomaticDimming(bool enabled) override { calls.push_back(enabled); }
    std::vector<bool> calls;
};

// Notes each volume request as text so that a test can compare the whole sequence.
class RecordingVolumeController : public VolumeController {
public:
    void setVolume(std::int64_t level) override { calls.push_back("set:" + std::to_string(level)); }
    void volumeUp() override { calls.push_back("up"); }
    void volumeDown() override { calls.push_back("down"); }
    std::vector<std::string> calls;
};

class NativeMpvPlayerPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fatal engine errors throw instead, so a broken engine call fails the test rather than
        // going to the previous handler, which TearDown puts back.
        previousHandler = setMpvFatalErrorHandler([](const std::string& name, const std::string& reason) {
            throw MpvFailure(name + ": " + reason);
        });
        // Documents must exist before the tests write WAV files into it.
        std::filesystem::create_directories(platform::DataRoot::documents());
        NativeMpvPlayer::Dependencies dependencies;
        // Null outputs let the engine play without a display or a sound device.
        dependencies.engineOptions.videoOutput = "null";
        dependencies.engineOptions.audioOutput = "null";
        // A fixed 1920x1080 screen gives the fill aspect a known ratio.
        dependencies.engineOptions.screenSize = ScreenSize{1920, 1080};
        dependencies.systemVolume = systemVolume;
        dependencies.screenDimming = dimming;
        player = NativeMpvPlayer::create(dependencies);
        player->addDelegate(listener);
    }
    void TearDown() override {
        // Only a started engine reports shutdown. Counting the events first makes the wait ignore
        // any earlier shutdown.
        if (player->isInitialized()) {
            const auto from = listener->events().size();
            player->destroyPlayer();
            EXPECT_TRUE(listener->waitFor("shutdown", from));
        }
        // Runs whatever the player left on the main queue before the fatal-error handler is
        // swapped back.
        MainQueue::drain();
        setMpvFatalErrorHandler(previousHandler);
    }

    // Writes a WAV of the given length into Documents and wraps it in an item titled with the
    // name, with poster cover-<name>. The recorder later reads the name as the item id and
    // "server" as the server id.
    std::shared_ptr<MediaItem> wavItem(const std::string& name, double seconds) {
        const auto path = platform::DataRoot::documents() / (name + ".wav");
        writeWav(path, seconds);
        return std::make_shared<MediaItem>(path.string(), name, "", "", "cover-" + name, "server", name,
                                           "entry-" + name);
    }

    // Reads a property as mpv formats it, for example floats as 75.000000, and frees the string
    // mpv allocated. Gives none when there is no engine yet or the property cannot be read.
    std::optional<std::string> engineText(const std::string& property) const {
        mpv_handle* handle = player->mpv();
        if (!handle)
            return std::nullopt;
        char* value = mpv_get_property_string(handle, property.c_str());
        if (!value)
            return std::nullopt;
        std::string text(value);
        mpv_free(value);
        return text;
    }

    /// Runs the main queue until the engine property reads `expected`.
    bool waitForEngine(const std::string& property, const std::string& expected) const {
        return MainQueue::runUntil([&] { return engineText(property) == expected; }, 30s);
    }

    /// Runs the main queue until the last dimming call is `enabled`.
    bool waitForDimming(bool enabled) const {
        // The limit here is 10 seconds rather than the 30 used elsewhere.
        return MainQueue::runUntil([&] { return !dimming->calls.empty() && dimming->calls.back() == enabled; }, 10s);
    }

    // Declared first, so it is constructed before the other members and destroyed after them,
    // including the player.
    testing::TestDataRoot dataRoot;
    std::shared_ptr<testing::FakeSystemVolume> systemVolume = std::make_shared<testing::FakeSystemVolume>(0.5f);
    std::shared_ptr<RecordingDimming> dimming = std::make_shared<RecordingDimming>();
    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
    // Created in SetUp. A test that needs other dependencies replaces it and must attach the
    // listener again itself.
    std::shared_ptr<NativeMpvPlayer> player;
    MpvFatalErrorHandler previousHandler;
};

TEST_F(NativeMpvPlayerPlaybackTest, PlayAudioSetsTheEngineUpAndStartsTheClampedStartEntryAtItsPosition) {
    const std::vector<std::shared_ptr<MediaItem>> items = {wavItem("a1", 4.0), wavItem("a2", 4.0), wavItem("a3", 4.0)};
    const auto source = sourceWithStreams(R"({"Type":"Audio","Codec":"pcm_s16le"})");
    // Start index 7 is past the three entries and is clamped to the last one, a3. The 2500 ms
    // start position applies to a3.
    player->playAudio(items, true, source, 7, 2500);

    const auto loaded = listener->waitFor("didLoad");
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(player->isInitialized());
    EXPECT_EQ(player->currentMediaType(), 0);
    EXPECT_EQ(player->currentMediaSource(), source);
    // The queue keeps its order once it is announced, with the start entry playing.
    ASSERT_TRUE(listener->waitFor("playlist:3"));
    EXPECT_EQ(titles(player->getCurrentQueue()), (std::vector<std::string>{"a1", "a2", "a3"}));
    EXPECT_EQ(player->getCurrentPlaylistIndex(), 2) << ::testing::PrintToString(listener->events());
    ASSERT_NE(player->currentMediaItem(), nullptr);
    EXPECT_EQ(player->currentMediaItem()->title(), "a3");
    const auto events = listener->events();
    // The media type must be announced before the file reports it has loaded.
    EXPECT_LT(std::find(events.begin(), events.end(), "mediaType:0"), events.begin() + static_cast<long>(*loaded));
    // a3 starts with the first entry's cover, cover-a1, as its poster.
    EXPECT_NE(std::find(events.begin(), events.end(), "willStart:a3,cover-a1"), events.end());
    // The start position goes with the start entry only, in whole seconds.
    const auto time = listener->waitFor("time:", *loaded);
    ASSERT_TRUE(time);
    // 2500 ms is cut to whole seconds, so the first report after loading is at least 2000.
    EXPECT_GE(std::stod(listener->events()[*time].substr(5)), 2000);
    // The audio path turns weak gapless playback on in the engine.
    EXPECT_EQ(engineText("gapless-audio"), "weak");
    EXPECT_TRUE(waitForDimming(true));

    // A new queue stops the old one; a negative start index starts the first entry.
    player->playAudio({wavItem("b1", 4.0), wavItem("b2", 4.0)}, true, source, -2, 0);
    ASSERT_TRUE(MainQueue::runUntil([&] {
        const auto item = player->currentMediaItem();
        return item && item->title() == "b1";
    }, 30s));
    ASSERT_TRUE(MainQueue::runUntil([&] { return player->getCurrentQueue().size() == 2; }, 30s));
    EXPECT_EQ(titles(player->getCurrentQueue()), (std::vector<std::string>{"b1", "b2"}));
}

TEST_F(NativeMpvPlayerPlaybackTest, PlayAudioWithAnEmptyListLoadsNothingAndAnnouncesAnEmptyQueue) {
    // Start index 3 is beyond an empty list. Nothing loads, yet the engine starts and an empty
    // queue is announced.
    player->playAudio({}, true, sourceWithStreams(""), 3, 0);
    ASSERT_TRUE(listener->waitFor("playlist:0"));
    EXPECT_TRUE(player->isInitialized());
    EXPECT_FALSE(player->hasMedia());
    EXPECT_TRUE(player->getCurrentQueue().empty());
}

TEST_F(NativeMpvPlayerPlaybackTest, PlayVideoLoadsTheLocalFileWithItsItemAndSelectsTheInitialTracks) {
    const auto documents = platform::DataRoot::documents();
    writeWav(documents / "clip.wav", 30.0);
    {
        // Not named after the video, so that the engine does not load it on its own.
        std::ofstream srt(documents / "english.srt");
        srt << "1\n00:00:00,000 --> 00:00:30,000\nHello\n\n";
    }
    // Stores the subtitle appearance the player reads at load. textSize 4 shows up below as a font
    // size of 75.
    AppSettings().setValue("localplayersubtitleappearance3", R"({"textSize":4,"textColor":"#ffff00"})");
    // Audio stream 1 and an external subtitle, stream 2, whose delivery URL is the .srt file in
    // Documents.
    const std::string sourceJson =
        R"({"RunTimeTicks":300000000,"MediaStreams":[{"Type":"Audio","Index":1,"Codec":"pcm_s16le"},)"
        R"({"Type":"Subtitle","Index":2,"IsExternal":true,"DeliveryMethod":"External","DisplayTitle":"English",)"
        R"("DeliveryUrl":")" +
        (documents / "english.srt").string() + R"("}]})";
    const std::string itemJson = R"({"Id":"item1","ServerId":"srv","Name":"Clip"})";

    // A local path is taken from Documents.
    player->playVideo("/clip.wav", true, "item1", itemJson, sourceJson, false, 1500, 0, 1, 2, "poster");
    const auto loaded = listener->waitFor("didLoad");
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(player->isInitialized());
    const auto events = listener->events();
    EXPECT_LT(std::find(events.begin(), events.end(), "mediaType:1"), events.begin() + static_cast<long>(*loaded));
    EXPECT_NE(std::find(events.begin(), events.end(), "willStart:Clip,poster"), events.end());
    const auto item = player->currentMediaItem();
    ASSERT_NE(item, nullptr);
    // The leading-slash path was resolved against Documents.
    EXPECT_EQ(item->path(), (documents / "clip.wav").string());
    EXPECT_EQ(item->serverId(), "srv");
    EXPECT_EQ(item->itemId(), "item1");
    // The item id also serves as the playlist item id.
    EXPECT_EQ(item->playlistItemId(), "item1");
    EXPECT_EQ(item->itemJson(), itemJson);
    EXPECT_EQ(player->currentMediaType(), 1);
    EXPECT_EQ(engineText("sub-font-size"), "75.000000");
    // PCM audio played directly, neither AC3 nor transcoded, leaves init failures non-fatal.
    EXPECT_EQ(engineText("stop-playback-on-init-failure"), "no");

    // Audio stream 1 is the source's first audio stream: the engine's first audio track.
    // Selected by the file-loaded steps, which run on the player's queue after the listeners heard of it.
    EXPECT_TRUE(MainQueue::runUntil([&] { return player->currentAid() == 1; }, 30s)) << player->currentAid();
    EXPECT_TRUE(waitForEngine("aid", "1"));
    // Subtitle stream 2 is external: added from its delivery URL with its title, and selected.
    ASSERT_TRUE(waitForEngine("track-list/count", "2"));
    EXPECT_EQ(engineText("track-list/1/type"), "sub");
    EXPECT_EQ(engineText("track-list/1/title"), "English");
    EXPECT_TRUE(waitForEngine("sid", "1"));
    // Video playback leaves automatic dimming off.
    EXPECT_TRUE(waitForDimming(false));

    // sid is read straight afterwards without waiting, so -1 must already have turned subtitles
    // off when execute returns.
    player->execute("setSubtitleStreamIndex", -1);
    EXPECT_EQ(engineText("sid"), "no");
    // Adding the same external file again selects the track already there.
    player->execute("setSubtitleStreamIndex", 2);
    EXPECT_TRUE(waitForEngine("sid", "1"));
    EXPECT_EQ(engineText("track-list/count"), "2");
    // No such stream, and an audio index past the engine's tracks, change nothing.
    player->execute("setSubtitleStreamIndex", 9);
    player->execute("setAudioStreamIndex", 7);
    EXPECT_EQ(engineText("sid"), "1");
    EXPECT_EQ(player->currentAid(), 1);
}

// What plays when a new playback is asked for ends without a word of its end: heard after the
// request, that end would be taken for the end of what was asked for.
TEST_F(NativeMpvPlayerPlaybackTest, ANewPlaybackEndsTheOneBeforeItWithoutItsEnd) {
    const auto source = sourceWithStreams(R"({"Type":"Audio","Codec":"pcm_s16le"})");
    // A 30-second file, long enough to still be playing when the next request arrives.
    const auto playAudio = [&](const std::string& name) { player->playAudio({wavItem(name, 30.0)}, true, source, 0, 0); };
    const auto playVideo = [&](const std::string& name) {
        writeWav(platform::DataRoot::documents() / (name + ".wav"), 30.0);
        // A relative name, so it is taken from Documents, with no item, item JSON, source JSON or
        // poster.
        player->playVideo(name + ".wav", true, std::nullopt, std::nullopt, std::nullopt, false, 0, 0, -1, -2,
                          std::nullopt);
    };
    const struct {
        const char* way;
        std::function<void()> first;
        std::function<void()> then;
    } cases[] = {
        {"a video after a track", [&] { playAudio("track"); }, [&] { playVideo("film"); }},
        {"a video after a video", [&] { playVideo("film"); }, [&] { playVideo("episode"); }},
        {"a track after a video", [&] { playVideo("film"); }, [&] { playAudio("track"); }},
        {"a track after a track", [&] { playAudio("track"); }, [&] { playAudio("song"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.way);
        // Event counts serve as indices, so each case only inspects the events it produced itself.
        const auto from = listener->events().size();
        c.first();
        const auto loaded = listener->waitFor("didLoad", from);
        ASSERT_TRUE(loaded);
        // Waits for a time report so that the first playback is really under way before the next
        // request.
        ASSERT_TRUE(listener->waitFor("time:", *loaded));
        const auto asked = listener->events().size();
        c.then();
        const auto started = listener->waitFor("willStart:", asked);
        ASSERT_TRUE(started);
        ASSERT_TRUE(listener->waitFor("didLoad", *started));
        const auto events = listener->events();
        // The events between the request and the new start must include "replaced" and no end at
        // all.
        const std::vector<std::string> between(events.begin() + static_cast<std::ptrdiff_t>(asked),
                                               events.begin() + static_cast<std::ptrdiff_t>(*started));
        EXPECT_TRUE(std::ranges::find(between, "replaced") != between.end()) << ::testing::PrintToString(between);
        for (const auto& event : between)
            EXPECT_FALSE(event.starts_with("didEnd")) << ::testing::PrintToString(between);
        // Nor may a late end of the first playback arrive after the new start has begun.
        for (auto event = events.begin() + static_cast<std::ptrdiff_t>(*started); event != events.end(); ++event)
            EXPECT_FALSE(event->starts_with("didEnd")) << ::testing::PrintToString(events);
    }
}

TEST_F(NativeMpvPlayerPlaybackTest, AVideoStartsAtItsPositionInWholeSeconds) {
    writeWav(platform::DataRoot::documents() / "start.wav", 10.0);
    // 3900 ms is cut to 3 seconds, so the first report lies at or past 3000 but below the
    // unrounded 3900.
    player->playVideo("start.wav", true, std::nullopt, std::nullopt, std::nullopt, false, 3900, 0, -1, -2, std::nullopt);
    const auto loaded = listener->waitFor("didLoad");
    ASSERT_TRUE(loaded);
    const auto time = listener->waitFor("time:", *loaded);
    ASSERT_TRUE(time);
    const double position = std::stod(listener->events()[*time].substr(5));
    EXPECT_GE(position, 3000);
    EXPECT_LT(position, 3900);
    // Without an item JSON the file has no record.
    EXPECT_EQ(player->currentMediaItem(), nullptr);
    // A source that did not decode counts as live.
    EXPECT_EQ(engineText("force-seekable"), "yes");
}

TEST_F(NativeMpvPlayerPlaybackTest, AVideoStartPositionIsNotInheritedByEntriesQueuedAfterIt) {
    writeWav(platform::DataRoot::documents() / "start.wav", 10.0);
    player->playVideo("start.wav", true, std::nullopt, std::nullopt, std::nullopt, false, 3000, 0, -1, -2, std::nullopt);
    ASSERT_TRUE(listener->waitFor("didLoad"));
    // Appends one entry after the playing video. The queue then holds one item, as the wait for
    // playlist:1 shows.
    player->queueItems({wavItem("after", 10.0)}, false);
    ASSERT_TRUE(listener->waitFor("playlist:1"));
    player->nextTrack();
    const auto started = listener->waitFor("willStart:after");
    ASSERT_TRUE(started);
    const auto loaded = listener->waitFor("didLoad", *started);
    ASSERT_TRUE(loaded);
    const auto time = listener->waitFor("time:", *loaded);
    ASSERT_TRUE(time);
    // The queued entry starts near zero, not at the 3000 ms the video was given.
    EXPECT_LT(std::stod(listener->events()[*time].substr(5)), 1000) << ::testing::PrintToString(listener->events());
}

TEST_F(NativeMpvPlayerPlaybackTest, AnAudioOutputFailureReloadsOnlyTheFailedEntryInItsPlace) {
    // Opening the output fails for this engine, as a refused pass-through output would.
    player->initMpv();
    // An empty synchronous task returns only after everything queued before it on the player's
    // queue has run, including the engine start.
    player->queue().sync([] {});
    ASSERT_TRUE(player->isInitialized());
    // PCM output into a folder that does not exist cannot be opened.
    player->setOption("ao", "pcm");
    player->setOption("ao-pcm-file", (dataRoot.path() / "no-such-folder" / "out.wav").string());

    // Captures log lines so that the retry message can be waited for.
    platform::ScopedLogCapture capture;
    // An AC3 stream makes a failing output end the file, so that it can be retried.
    const auto source = sourceWithStreams(R"({"Type":"Audio","Codec":"ac3"})");
    player->playAudio({wavItem("c1", 4.0), wavItem("c2", 4.0), wavItem("c3", 4.0)}, true, source, 0, 0);
    ASSERT_TRUE(MainQueue::runUntil([&] { return capture.sink().contains("Retrying playback with --audio-spdif=\"\""); },
                                    30s));
    // The retry ran on the player's queue while it handled the failure.
    player->queue().sync([] {});
    // After the retry the queue still holds all three entries in order, and pass-through audio is
    // now set to empty.
    EXPECT_EQ(titles(player->getCurrentQueue()), (std::vector<std::string>{"c1", "c2", "c3"}));
    EXPECT_EQ(engineText("audio-spdif"), "");
}

/// Counts how often the player asks the engine which entry it is playing.
class PlayingPositionCountingPlayer : public NativeMpvPlayer {
public:
    using NativeMpvPlayer::NativeMpvPlayer;
    std::atomic<int> playingPositionReads{0};

protected:
    // Counts reads of playlist-playing-pos, then defers to the base class. const_cast is needed
    // because the override must stay const.
    std::optional<std::int64_t> readInt64(const std::string& name) const override {
        if (name == "playlist-playing-pos")
            ++const_cast<PlayingPositionCountingPlayer*>(this)->playingPositionReads;
        return NativeMpvPlayer::readInt64(name);
    }
};

TEST_F(NativeMpvPlayerPlaybackTest, PlayAudioNeverHoldsTheEngineQueueWaitingForAnEntryToStart) {
    NativeMpvPlayer::Dependencies dependencies;
    dependencies.engineOptions.videoOutput = "null";
    dependencies.engineOptions.audioOutput = "null";
    dependencies.engineOptions.screenSize = ScreenSize{1920, 1080};
    dependencies.systemVolume = systemVolume;
    dependencies.screenDimming = dimming;
    // Built directly, so that the override is in place. It gets its own listener because the
    // fixture's listener is attached to the fixture's player.
    auto counting = std::make_shared<PlayingPositionCountingPlayer>(dependencies);
    auto events = std::make_shared<Listener>();
    counting->addDelegate(events);
    // initMpv followed by an empty sync leaves the engine ready before playAudio is called.
    counting->initMpv();
    counting->queue().sync([] {});
    // Entries the engine cannot play: none of them ever starts.
    std::vector<std::shared_ptr<MediaItem>> items;
    for (const char* name : {"broken1", "broken2"}) {
        const auto path = platform::DataRoot::documents() / (std::string(name) + ".wav");
        // Text files with a .wav name, which the engine cannot decode.
        std::ofstream(path) << "not a sound";
        items.push_back(std::make_shared<MediaItem>(path.string(), name, "", "", "", "server", name, name));
    }
    counting->playAudio(items, true, sourceWithStreams(""), 0, 0);
    // Once this sync returns, the playAudio work has run. The queue must already be announced, and
    // the playing position must never have been read.
    counting->queue().sync([] {});
    const auto heard = events->events();
    EXPECT_NE(std::find(heard.begin(), heard.end(), "playlist:2"), heard.end());
    EXPECT_EQ(counting->playingPositionReads.load(), 0);
    // TearDown only shuts down the fixture's own player, so this one is destroyed here.
    counting->destroyPlayer();
    EXPECT_TRUE(events->waitFor("shutdown"));
}

TEST_F(NativeMpvPlayerPlaybackTest, AVideoAddressThatIsNeitherADocumentNorAWebStreamIsNotPlayed) {
    for (const std::optional<std::string>& url :
         {std::optional<std::string>("fd://0"), std::optional<std::string>("file:///etc/passwd"),
          std::optional<std::string>(std::nullopt)}) {
        // None of these addresses is a Documents file or a web stream, so the engine is never
        // started.
        player->playVideo(url, false, "i", std::nullopt, std::nullopt, false, 0, 0, -1, -2, std::nullopt);
        EXPECT_FALSE(player->isInitialized());
    }
    // A relative path that climbs out of Documents is refused the same way.
    player->playVideo("../outside.wav", true, "i", std::nullopt, std::nullopt, false, 0, 0, -1, -2, std::nullopt);
    EXPECT_FALSE(player->isInitialized());
    // Not a single event reached the listener.
    EXPECT_TRUE(listener->events().empty());
}

TEST_F(NativeMpvPlayerPlaybackTest, SubtitleDelaySpeedAndPictureByName) {
    writeWav(platform::DataRoot::documents() / "tone.wav", 30.0);
    // With no engine yet, setting an aspect ratio reports failure.
    EXPECT_FALSE(player->setAspectRatio("auto"));
    player->playVideo("tone.wav", true, std::nullopt, std::nullopt, std::nullopt, false, 0, 0, -1, -2, std::nullopt);
    const auto loaded = listener->waitFor("didLoad");
    ASSERT_TRUE(loaded);

    // Milliseconds to seconds and back, rounded half away from zero.
    player->execute("setSubtitleOffset", 62.5);
    const auto first = listener->waitFor("subDelay:63", *loaded);
    ASSERT_TRUE(first);
    // 62.5 - 125 = -62.5, reported as -63 because rounding goes away from zero.
    player->execute("incrementSubtitleOffset", -125);
    const auto second = listener->waitFor("subDelay:-63", *first);
    ASSERT_TRUE(second);
    // -62.5 + 1062.5 = 1000 exactly.
    player->execute("incrementSubtitleOffset", 1062.5);
    ASSERT_TRUE(listener->waitFor("subDelay:1000", *second));
    player->execute("setPlaybackRate", 1.5);
    ASSERT_TRUE(listener->waitFor("rate:1.5", *loaded));

    EXPECT_TRUE(player->setAspectRatio("fill"));
    EXPECT_EQ(engineText("panscan"), "0.000000");
    EXPECT_TRUE(player->setAspectRatio("cover"));
    EXPECT_EQ(engineText("panscan"), "1.000000");
    // An unknown mode is refused and leaves panscan as it was.
    EXPECT_FALSE(player->setAspectRatio("zoom"));
    EXPECT_EQ(engineText("panscan"), "1.000000");

    // Without video the zoom finds no picture: printed, and playback goes on.
    ::testing::internal::CaptureStdout();
    player->execute("zoomUnzoom", nullptr);
    // Queued after the zoom: once the new speed is reported, the zoom has run.
    player->execute("setPlaybackRate", 2);
    const bool zoomDone = listener->waitFor("rate:2", *loaded).has_value();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(zoomDone);
    EXPECT_NE(printed.find("mpv API error: "), std::string::npos) << printed;
    EXPECT_TRUE(player->hasMedia());
    // The failed zoom leaves video-zoom untouched.
    EXPECT_EQ(engineText("video-zoom"), "0.000000");
}

TEST_F(NativeMpvPlayerPlaybackTest, VolumeGoesToTheVolumeController) {
    auto controller = std::make_shared<RecordingVolumeController>();
    // Without a controller nothing happens.
    player->execute("setVolume", 10);
    player->setVolumeControl(controller);
    player->execute("setVolume", 37);
    // By the expected calls, 42.9 is cut to 42, and the string "50" is ignored.
    player->execute("setVolume", 42.9);
    player->execute("volumeUp", nullptr);
    player->execute("volumeDown", nullptr);
    player->execute("setVolume", "50");
    EXPECT_EQ(controller->calls, (std::vector<std::string>{"set:37", "set:42", "up", "down"}));

    // A volume change reported by the system goes straight to the listeners as level/maximum.
    player->onVolumeChanged(13, 100);
    // None of the setVolume calls above produced a listener event of its own.
    EXPECT_EQ(listener->events(), std::vector<std::string>{"volume:13/100"});
}

/// A recorder that records nothing: it notes the player's calls and says it records once started.
class NotingRecorder : public StreamAndSave {
public:
    bool isRecording() const override { return recording; }
    // Notes the title, item id and server id, marks recording as started, then runs onStart if one
    // is set.
    void startStreamRecord(const std::string& title, const std::string& itemId, const std::string& serverId) override {
        note("start " + title + " " + itemId + " " + serverId);
        recording = true;
        if (onStart)
            onStart();
    }
    void stopStreamRecord() override { note("stop"); }
    void uninitStreamRecord() override { note("uninit"); }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Atomic because the player reads it from a thread other than the test's.
    std::atomic<bool> recording{false};
    /// Runs on the engine's thread as the file loads, before it has played much.
    std::function<void()> onStart;

private:
    void note(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

TEST_F(NativeMpvPlayerPlaybackTest, AnAudioFileIsRecordedUntilItsEndAndSeeksAndSoundRestartsAreIgnoredMeanwhile) {
    auto recorder = std::make_shared<NotingRecorder>();
    NativeMpvPlayer::Dependencies dependencies;
    dependencies.engineOptions.videoOutput = "null";
    dependencies.engineOptions.audioOutput = "null";
    dependencies.engineOptions.screenSize = ScreenSize{1920, 1080};
    dependencies.systemVolume = systemVolume;
    dependencies.screenDimming = dimming;
    // At a quarter speed, set as the recording starts, the file still plays when the seeks below
    // are asked for, however loaded the machine. The stop comes with the end of the reading, which
    // the engine reports at its own pace, or at the latest with the end of the file.
    dependencies.makeStreamRecord = [recorder](mpv_handle* engine) {
        recorder->onStart = [engine] { mpv_set_property_string(engine, "speed", "0.25"); };
        return recorder;
    };
    player = NativeMpvPlayer::create(dependencies);
    player->addDelegate(listener);

    // A two-second file: at quarter speed it still plays through the seek checks below.
    player->playAudio({wavItem("r1", 2.0)}, true, sourceWithStreams(""), 0, 0);
    ASSERT_TRUE(MainQueue::runUntil([&] { return !recorder->calls().empty(); }, 30s));
    // Title, item id and server id, as wavItem filled them in.
    EXPECT_EQ(recorder->calls().front(), "start r1 r1 server");

    // While it records, seeking changes nothing, nor does the sound's restart after a standstill,
    // which seeks to where the playback stands.
    const int seeksBefore = listener->seeks;
    // Three ways of moving the playback position, none of which may reach the engine while
    // recording.
    player->setPosition(NumberObject(std::int64_t{1500}));
    player->seek("1");
    player->restartSound();
    // Runs the main queue for 300 ms with no stop condition, giving any seek time to land.
    MainQueue::runUntil([] { return false; }, 300ms);
    const auto position = engineText("time-pos");
    ASSERT_TRUE(position);
    // At quarter speed about 300 ms of wall time stays well under 1.2 seconds of media, so the
    // 1500 ms position was not applied.
    EXPECT_LT(std::stod(*position), 1.2) << "no seek reached the engine";
    EXPECT_EQ(listener->seeks, seeksBefore) << "no seek reached the engine";
    ASSERT_TRUE(MainQueue::runUntil(
        [&] {
            const auto calls = recorder->calls();
            return std::find(calls.begin(), calls.end(), "stop") != calls.end();
        },
        30s))
        << "the end of the file stops the recording";

    const auto from = listener->events().size();
    // Destroying the player releases the recorder, so uninit is the last call it notes.
    player->destroyPlayer();
    EXPECT_TRUE(listener->waitFor("shutdown", from));
    EXPECT_EQ(recorder->calls().back(), "uninit");
}

TEST_F(NativeMpvPlayerPlaybackTest, AnInfiniteStreamIsNotRecorded) {
    auto recorder = std::make_shared<NotingRecorder>();
    NativeMpvPlayer::Dependencies dependencies;
    dependencies.engineOptions.videoOutput = "null";
    dependencies.engineOptions.audioOutput = "null";
    dependencies.engineOptions.screenSize = ScreenSize{1920, 1080};
    dependencies.systemVolume = systemVolume;
    dependencies.screenDimming = dimming;
    // The recorder is offered, but it must never be started for an infinite source.
    dependencies.makeStreamRecord = [recorder](mpv_handle*) { return recorder; };
    player = NativeMpvPlayer::create(dependencies);
    player->addDelegate(listener);
    player->playAudio({wavItem("live", 2.0)}, true, sourceWithStreams("", true), 0, 0);
    ASSERT_TRUE(listener->waitFor("didLoad", 0));
    // Waits 300 ms after the load for any start call that would arrive late.
    MainQueue::runUntil([] { return false; }, 300ms);
    for (const auto& call : recorder->calls())
        EXPECT_FALSE(call.starts_with("start")) << call;
}

} // namespace
} // namespace quro
