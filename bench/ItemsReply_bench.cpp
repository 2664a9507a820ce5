// A library reply of 10,000 items, as the items endpoints answer it: typed decoding and encoding
// against nlohmann-json's bare parse and dump of the same text.
#include "Comparisons.h"
#include "QuroKitModel/BaseItemDto.h"
#include "platform/Json.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace {

using quro::BaseItemDto;
namespace json = quro::json;

// Both the number of items generated and the items counted per iteration, so items per second
// counts item records.
constexpr int kItems = 10'000;

/// The reply record: the list and the total the items endpoints answer with.
struct ItemsReply {
    std::vector<std::shared_ptr<BaseItemDto>> Items;
    std::int64_t TotalRecordCount = 0;

    // Reads only "Items" and "TotalRecordCount"; the generated text's "StartIndex" is not asked
    // for.
    static ItemsReply decode(const json::Decoder& decoder) {
        auto keyed = decoder.keyed();
        ItemsReply reply;
        reply.Items = keyed.decode<std::vector<std::shared_ptr<BaseItemDto>>>("Items");
        reply.TotalRecordCount = keyed.decode<std::int64_t>("TotalRecordCount");
        return reply;
    }
    // Writes only the two fields, so the encoded text is shorter than what bareDump writes for the
    // same reply.
    void encode(json::Encoder& encoder) const {
        auto keyed = encoder.keyed();
        keyed.encode("Items", Items);
        keyed.encode("TotalRecordCount", TotalRecordCount);
    }
};

// Builds the reply text with nlohmann-json; every random part comes from random_, whose seed is
// fixed, so each run of the program generates the same text.
class ReplyMaker {
public:
    std::string make(int count) {
        nlohmann::json items = nlohmann::json::array();
        for (int i = 0; i < count; ++i) {
            // Ten kinds in turn: kind 0–5 is a song, 6–7 an episode, 8 a movie and 9 an album, so
            // 10,000 items give 6,000 songs, 2,000 episodes, 1,000 movies and 1,000 albums.
            const int kind = i % 10;
            items.push_back(kind < 6 ? song(i) : kind < 9 ? video(i, kind == 8) : album(i));
        }
        return nlohmann::json{{"Items", items}, {"TotalRecordCount", count}, {"StartIndex", 0}}.dump();
    }

private:
    // A random lowercase hex string of length characters; each digit takes one draw from random_,
    // so changing the order of calls changes every later value.
    std::string hex(int length) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string text(length, '0');
        for (auto& c : text)
            c = digits[random_() % 16];
        return text;
    }

    // Fields every kind shares; the same random id serves as both "Id" and the UserData "Key", and
    // the Name holds non-ASCII letters, so decoding meets multi-byte UTF-8.
    nlohmann::json common(int i, const char* type, const char* mediaType) {
        const auto id = hex(32);
        return {
            {"Name", "Title number " + std::to_string(i) + " – ünïcode"},
            {"ServerId", "f1c2a0e9d8b74b35a3c1e2f4d5b6a7c8"},
            {"Id", id},
            {"Etag", hex(32)},
            {"DateCreated", "2024-03-1" + std::to_string(i % 10) + "T20:15:31.0000000Z"},
            {"CanDelete", i % 3 == 0},
            {"CanDownload", true},
            {"SortName", "title number " + std::to_string(i)},
            {"PremiereDate", "2019-06-01T00:00:00.0000000Z"},
            {"CommunityRating", 7.4},
            {"RunTimeTicks", 1'800'000'000LL + random_() % 60'000'000'000LL},
            {"ProductionYear", 1970 + i % 50},
            {"IsFolder", false},
            {"Type", type},
            {"MediaType", mediaType},
            {"LocationType", "FileSystem"},
            {"ChannelId", nullptr},
            {"PrimaryImageAspectRatio", 1.7777777777777777},
            {"ImageTags", {{"Primary", hex(32)}, {"Thumb", hex(32)}}},
            {"BackdropImageTags", {hex(32)}},
            {"UserData",
             {{"PlaybackPositionTicks", random_() % 1'000'000'000},
              {"PlayCount", i % 4},
              {"IsFavorite", i % 7 == 0},
              {"Played", i % 2 == 0},
              {"Key", id},
              {"LastPlayedDate", "2025-01-02T03:04:05.0000000Z"}}},
        };
    }

    nlohmann::json stream(const char* type, int index, const char* codec, const char* language) {
        // IsDefault is true only for indexes 0 and 1, and SupportsExternalStream only for
        // subtitles.
        nlohmann::json s = {{"Codec", codec},
                            {"Language", language},
                            {"TimeBase", "1/1000"},
                            {"DisplayTitle", std::string(language) + " - " + codec + " - Default"},
                            {"IsInterlaced", false},
                            {"IsDefault", index < 2},
                            {"IsForced", false},
                            {"Type", type},
                            {"Index", index},
                            {"IsExternal", false},
                            {"SupportsExternalStream", std::string(type) == "Subtitle"}};
        // Any type other than "Video" or "Audio" gets the subtitle delivery fields.
        if (std::string(type) == "Video") {
            s.update({{"Width", 1920},
                      {"Height", 1080},
                      {"BitDepth", 8},
                      {"RefFrames", 1},
                      {"Profile", "High"},
                      {"AverageFrameRate", 23.976025},
                      {"RealFrameRate", 23.976025},
                      {"Level", 41},
                      {"PixelFormat", "yuv420p"},
                      {"AspectRatio", "16:9"},
                      {"IsAVC", true}});
        } else if (std::string(type) == "Audio") {
            s.update({{"Channels", 6}, {"SampleRate", 48000}, {"ChannelLayout", "5.1"}, {"BitRate", 640000}});
        } else {
            s.update({{"DeliveryMethod", "External"},
                      {"DeliveryUrl", "/Videos/x/x/Subtitles/" + std::to_string(index) + "/0/Stream.srt"}});
        }
        return s;
    }

    // Copies Id, Name, Etag and RunTimeTicks from item, so item must already hold them, as
    // common() leaves it; "Id" must be a string to build the path.
    nlohmann::json source(const nlohmann::json& item, const char* container, nlohmann::json streams) {
        return {{"Protocol", "File"},
                {"Id", item["Id"]},
                {"Path", "/media/library/" + item["Id"].get<std::string>() + "." + container},
                {"Type", "Default"},
                {"Container", container},
                {"Size", 123456789},
                {"Name", item["Name"]},
                {"IsRemote", false},
                {"ETag", item["Etag"]},
                {"RunTimeTicks", item["RunTimeTicks"]},
                {"ReadAtNativeFramerate", false},
                {"SupportsTranscoding", true},
                {"SupportsDirectStream", true},
                {"SupportsDirectPlay", true},
                {"IsInfiniteStream", false},
                {"RequiresOpening", false},
                {"RequiresClosing", false},
                {"MediaStreams", std::move(streams)},
                {"Bitrate", 8000000},
                {"DefaultAudioStreamIndex", 1}};
    }

    nlohmann::json song(int i) {
        auto item = common(i, "Audio", "Audio");
        // Twelve consecutive songs share an album and 120 share a band: i = 250 gives "Album 20",
        // "Band 2" and IndexNumber 11.
        item.update({{"Album", "Album " + std::to_string(i / 12)},
                     {"AlbumId", hex(32)},
                     {"AlbumPrimaryImageTag", hex(32)},
                     {"AlbumArtist", "Band " + std::to_string(i / 120)},
                     {"Artists", {"Band " + std::to_string(i / 120), "Guest"}},
                     {"ArtistItems", {{{"Name", "Band " + std::to_string(i / 120)}, {"Id", hex(32)}}}},
                     {"AlbumArtists", {{{"Name", "Band " + std::to_string(i / 120)}, {"Id", hex(32)}}}},
                     {"IndexNumber", i % 12 + 1},
                     {"ParentIndexNumber", 1},
                     {"ParentId", hex(32)},
                     {"Container", "flac"}});
        // One FLAC source with a single audio stream.
        item["MediaSources"] = {source(item, "flac", {stream("Audio", 0, "flac", "und")})};
        return item;
    }

    nlohmann::json video(int i, bool movie) {
        auto item = common(i, movie ? "Movie" : "Episode", "Video");
        // Only episodes get series and season fields; movies and episodes share the rest.
        if (!movie)
            item.update({{"SeriesName", "Series " + std::to_string(i / 100)},
                         {"SeriesId", hex(32)},
                         {"SeasonId", hex(32)},
                         {"SeasonName", "Season 1"},
                         {"IndexNumber", i % 24 + 1},
                         {"ParentIndexNumber", 1},
                         {"SeriesPrimaryImageTag", hex(32)}});
        item.update({{"OfficialRating", "TV-14"},
                     {"Overview", "A long enough overview of what happens in this one, with a few sentences. "
                                  "Somebody meets someone; then things happen, as they do."},
                     {"Genres", {"Drama", "Comedy"}},
                     {"ProviderIds",
                      {{"Tmdb", std::to_string(1000 + i)}, {"Imdb", "tt" + std::to_string(100000 + i)}}},
                     {"Container", "mkv"},
                     {"Width", 1920},
                     {"Height", 1080}});
        // One MKV source with five streams: one video, two audio tracks and two subtitles, indexed
        // 0 to 4.
        item["MediaSources"] = {source(item, "mkv",
                                       {stream("Video", 0, "h264", "und"), stream("Audio", 1, "ac3", "eng"),
                                        stream("Audio", 2, "aac", "deu"), stream("Subtitle", 3, "srt", "eng"),
                                        stream("Subtitle", 4, "subrip", "fre")})};
        return item;
    }

    nlohmann::json album(int i) {
        auto item = common(i, "MusicAlbum", "Unknown");
        // Overrides the false that common() set; albums get no MediaSources.
        item["IsFolder"] = true;
        item.update(
            {{"ChildCount", 12}, {"RecursiveItemCount", 12}, {"AlbumArtist", "Band"}, {"Artists", {"Band"}}});
        return item;
    }

    std::mt19937_64 random_{20261213};
};

// Generated once, on the first call, and shared by all four benchmarks, so building the 10,000
// items never falls inside a timing loop.
const std::string& replyText() {
    static const std::string text = ReplyMaker().make(kItems);
    return text;
}

void bareParse(benchmark::State& state) {
    const auto& text = replyText();
    // DoNotOptimize keeps the parsed document from being dropped as unused.
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::json::parse(text));
    // Same items and bytes counters as typedDecode, so the table's two rates compare directly.
    state.SetItemsProcessed(state.iterations() * kItems);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void typedDecode(benchmark::State& state) {
    const auto& text = replyText();
    // Decodes the same text as bareParse, into typed records.
    for (auto _ : state)
        benchmark::DoNotOptimize(json::decode<ItemsReply>(text));
    state.SetItemsProcessed(state.iterations() * kItems);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void bareDump(benchmark::State& state) {
    // Parsed once outside the loop, so only dump() is timed.
    const auto document = nlohmann::json::parse(replyText());
    for (auto _ : state)
        benchmark::DoNotOptimize(document.dump());
    // Only items are counted here; unlike the decode pair, no bytes counter is set.
    state.SetItemsProcessed(state.iterations() * kItems);
}

void typedEncode(benchmark::State& state) {
    // Decoded once outside the loop, so only encoding is timed.
    const auto reply = json::decode<ItemsReply>(replyText());
    // A short decode would make encoding look faster than it is; skipping marks the run as failed,
    // so the table reports the pair as not measured.
    if (reply.Items.size() != kItems) {
        state.SkipWithError("the generated reply did not decode in full");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(json::encode(reply));
    state.SetItemsProcessed(state.iterations() * kItems);
}

// Names must match the QURO_BENCH_COMPARE strings below exactly; real time because the table
// divides wall time by iterations, and each benchmark runs for at least 2 s.
BENCHMARK(bareParse)
    ->Name("ItemsReply/bareParse")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(typedDecode)
    ->Name("ItemsReply/typedDecode")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(bareDump)->Name("ItemsReply/bareDump")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(typedEncode)
    ->Name("ItemsReply/typedEncode")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

} // namespace

// typedDecode may take at most twice bareParse's time, and typedEncode at most three times
// bareDump's; each tag names a static, so it must be unique in the file.
QURO_BENCH_COMPARE(ItemsReplyDecode, "ItemsReply/typedDecode", "ItemsReply/bareParse", 2.0);
QURO_BENCH_COMPARE(ItemsReplyEncode, "ItemsReply/typedEncode", "ItemsReply/bareDump", 3.0);
