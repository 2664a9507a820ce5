/*
 * Serves a fixed media library through the fake server's fallback: three collection folders, a set
 * number of movies, one series of two seasons with three episodes each, and an album of tracks.
 * The items are built once as JSON and indexed by id. answer handles CORS preflight, public info,
 * pictures and sign-in, then checks the access token and passes on to answerSignedIn.
 * answerSignedIn tries browsing, media bytes, answerPlayback and answerSync in turn. Item JSON
 * stays fixed after construction; playback reports change only the per-item UserData overlay and
 * the play sessions, both under userDataMutex_. Sync jobs and ready items are kept under mutex_.
 */
#include "support/FakeMediaLibrary.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quro::testing {

namespace {

// Ticks are 100 ns, 10,000,000 per second as the clip and WAV lengths below also use, which makes
// 600,000,000 per minute.
constexpr std::int64_t kTicksPerMinute = 600000000;

std::string percentDecoded(std::string_view text) {
    std::string decoded;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // A '%' with fewer than two characters after it is copied unchanged; '+' becomes a space,
        // as in form encoding.
        if (text[at] == '%' && at + 2 < text.size()) {
            decoded += static_cast<char>(std::stoi(std::string(text.substr(at + 1, 2)), nullptr, 16));
            at += 2;
        } else {
            decoded += text[at] == '+' ? ' ' : text[at];
        }
    }
    return decoded;
}

std::map<std::string, std::string> queryOf(const std::string& query) {
    std::map<std::string, std::string> values;
    std::istringstream pairs(query);
    for (std::string pair; std::getline(pairs, pair, '&');) {
        const auto equals = pair.find('=');
        // A key without '=' maps to an empty value, and a repeated key keeps its last value.
        values[percentDecoded(pair.substr(0, equals))] =
            equals == std::string::npos ? std::string() : percentDecoded(pair.substr(equals + 1));
    }
    return values;
}

// Empty parts are dropped, so "Movie,,Series," gives two parts and an empty string gives none.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);)
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

std::string lowered(std::string text) {
    // Only ASCII letters change, whatever the locale.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return text;
}

// The item name is escaped before it goes into the SVG text.
std::string xmlEscaped(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '&': escaped += "&amp;"; break;
        case '"': escaped += "&quot;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

FakeReply withCors(FakeReply reply) {
    // Every reply from this library carries this header, errors included.
    return reply.withHeader("Access-Control-Allow-Origin", "*");
}

FakeReply jsonReply(const json::Value& value, int status = 200) {
    return withCors(FakeReply(status, json::serialize(value)));
}

// Each video source has one H264 stream and one English AAC stream. The rich variant, used only
// for the first movie, adds a German AC3 track and an embedded English subtitle, and the default
// audio stays index 1.
json::Value videoSource(const std::string& id, std::int64_t minutes, bool rich) {
    json::Value streams = json::Value::array();
    streams.push_back({{"Type", "Video"}, {"Index", 0}, {"Codec", "h264"}, {"DisplayTitle", "1080p H264"},
                       {"IsExternal", false}});
    streams.push_back({{"Type", "Audio"}, {"Index", 1}, {"Codec", "aac"}, {"Language", "eng"},
                       {"DisplayTitle", "English AAC stereo"}, {"IsExternal", false}});
    if (rich) {
        streams.push_back({{"Type", "Audio"}, {"Index", 2}, {"Codec", "ac3"}, {"Language", "ger"},
                           {"DisplayTitle", "Deutsch AC3 5.1"}, {"IsExternal", false}});
        streams.push_back({{"Type", "Subtitle"}, {"Index", 3}, {"Codec", "subrip"}, {"Language", "eng"},
                           {"DisplayTitle", "English (SRT)"}, {"IsExternal", false}, {"DeliveryMethod", "Embed"}});
    }
    // Run time in ticks: 102 minutes is 61,200,000,000.
    return {{"Id", id}, {"Protocol", "File"}, {"Container", "mkv"}, {"Name", "Main"},
            {"RunTimeTicks", minutes * kTicksPerMinute}, {"MediaStreams", streams}, {"DefaultAudioStreamIndex", 1}};
}

// Every audio source is three minutes of FLAC with a single stream.
json::Value audioSource(const std::string& id) {
    json::Value streams = json::Value::array();
    streams.push_back({{"Type", "Audio"}, {"Index", 0}, {"Codec", "flac"}, {"DisplayTitle", "FLAC stereo"},
                       {"IsExternal", false}});
    return {{"Id", id}, {"Protocol", "File"}, {"Container", "flac"}, {"RunTimeTicks", 3 * kTicksPerMinute},
            {"MediaStreams", streams}};
}

} // namespace

namespace {

// itemsPage and resumeItems return matches in this order: folders first, then movies, the series
// tree, the album and its tracks.
std::vector<json::Value> buildItems(const FakeMediaLibrary::Options& options) {
    const std::string& server = options.serverId;
    std::vector<json::Value> items;
    // Adds the server id and an image tag made from the id. Tracks don't go through this and set
    // ServerId and an album image tag themselves.
    auto common = [&](json::Value item) {
        item["ServerId"] = server;
        item["ImageTags"] = {{"Primary", "tag-" + item["Id"].get<std::string>()}};
        return item;
    };
    items.push_back(common({{"Id", FakeMediaLibrary::kMoviesId}, {"Name", "Movies"}, {"Type", "CollectionFolder"},
                            {"CollectionType", "movies"}, {"IsFolder", true}}));
    items.push_back(common({{"Id", FakeMediaLibrary::kShowsId}, {"Name", "Shows"}, {"Type", "CollectionFolder"},
                            {"CollectionType", "tvshows"}, {"IsFolder", true}}));
    items.push_back(common({{"Id", FakeMediaLibrary::kMusicId}, {"Name", "Music"}, {"Type", "CollectionFolder"},
                            {"CollectionType", "music"}, {"IsFolder", true}}));

    const char* names[] = {"The Red Planet", "Blue Harbour", "Green Valley"};
    // The first three movies get fixed names; the rest are "Movie 00003" and so on, zero-padded to
    // five digits. Years cycle from 1990 to 2019.
    for (int index = 0; index < options.movieCount; ++index) {
        char numbered[32];
        std::snprintf(numbered, sizeof numbered, "Movie %05d", index);
        const std::string id = "movie-" + std::to_string(index);
        json::Value movie = common({{"Id", id}, {"Name", index < 3 ? std::string(names[index]) : std::string(numbered)},
                                    {"Type", "Movie"}, {"MediaType", "Video"}, {"ParentId", FakeMediaLibrary::kMoviesId},
                                    {"ProductionYear", 1990 + index % 30}, {"RunTimeTicks", 102 * kTicksPerMinute},
                                    {"OfficialRating", "PG-13"},
                                    {"Overview", "A crew lands where nobody expected <b>anything</b> to grow."},
                                    {"MediaSources", json::Value::array({videoSource(id, 102, index == 0)})}});
        // Only movie-0 starts with a resume position, 20 minutes in; every other movie starts at
        // position 0.
        movie["UserData"] = index == 0 ? json::Value{{"PlaybackPositionTicks", 20 * kTicksPerMinute},
                                                     {"PlayedPercentage", 19.6}, {"Played", false}}
                                       : json::Value{{"PlaybackPositionTicks", 0}, {"Played", false}};
        items.push_back(std::move(movie));
    }

    items.push_back(common({{"Id", "series-0"}, {"Name", "Night Shift"}, {"Type", "Series"}, {"IsFolder", true},
                            {"ParentId", FakeMediaLibrary::kShowsId}, {"ProductionYear", 2019},
                            {"Overview", "Two seasons of a hospital after dark."}}));
    // Seasons are season-1 and season-2, and episodes are episode-<season>-<episode>, e.g.
    // episode-2-3, each 44 minutes long.
    for (int season = 1; season <= 2; ++season) {
        const std::string seasonId = "season-" + std::to_string(season);
        items.push_back(common({{"Id", seasonId}, {"Name", "Season " + std::to_string(season)}, {"Type", "Season"},
                                {"IsFolder", true}, {"ParentId", "series-0"}, {"SeriesId", "series-0"},
                                {"SeriesName", "Night Shift"}, {"IndexNumber", season}}));
        for (int episode = 1; episode <= 3; ++episode) {
            const std::string id = "episode-" + std::to_string(season) + "-" + std::to_string(episode);
            items.push_back(common({{"Id", id}, {"Name", "Shift " + std::to_string(episode)}, {"Type", "Episode"},
                                    {"MediaType", "Video"}, {"ParentId", seasonId}, {"SeasonId", seasonId},
                                    {"SeriesId", "series-0"}, {"SeriesName", "Night Shift"}, {"IndexNumber", episode},
                                    {"ParentIndexNumber", season}, {"RunTimeTicks", 44 * kTicksPerMinute},
                                    {"Overview", "The night goes on."},
                                    {"MediaSources", json::Value::array({videoSource(id, 44, false)})}}));
        }
    }

    items.push_back(common({{"Id", FakeMediaLibrary::kAlbumId}, {"Name", "Quiet Hours"}, {"Type", "MusicAlbum"},
                            {"IsFolder", true}, {"ParentId", FakeMediaLibrary::kMusicId}, {"AlbumArtist", "The Loops"},
                            {"ProductionYear", 2021}}));
    const char* tracks[] = {"Morning", "Noon", "Evening"};
    // A trackCount of 0 leaves the album empty; tracks after the third are named "Track 4" and so
    // on.
    for (int track = 1; track <= options.trackCount; ++track) {
        const std::string id = "track-" + std::to_string(track);
        const std::string name = track <= 3 ? tracks[track - 1] : "Track " + std::to_string(track);
        json::Value item = {{"Id", id}, {"Name", name}, {"Type", "Audio"}, {"MediaType", "Audio"},
                            {"ParentId", FakeMediaLibrary::kAlbumId}, {"AlbumId", FakeMediaLibrary::kAlbumId},
                            {"Album", "Quiet Hours"}, {"AlbumArtist", "The Loops"},
                            {"Artists", json::Value::array({"The Loops"})}, {"IndexNumber", track},
                            {"RunTimeTicks", 3 * kTicksPerMinute},
                            {"AlbumPrimaryImageTag", std::string("tag-") + FakeMediaLibrary::kAlbumId},
                            {"ServerId", server}, {"MediaSources", json::Value::array({audioSource(id)})}};
        items.push_back(std::move(item));
    }
    return items;
}

/// The length of a YUV4MPEG2 clip with plain frame headers, in ticks; none for other files.
std::optional<std::int64_t> clipRunTimeTicks(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::string header;
    // Only the first line is read as the stream header; a file that doesn't begin with "YUV4MPEG2
    // " is not a clip.
    if (!std::getline(file, header) || header.rfind("YUV4MPEG2 ", 0) != 0)
        return std::nullopt;
    long long width = 0, height = 0, rate = 0, scale = 0;
    // Bytes per pixel are kept in halves to stay whole numbers: 4:2:0 is 1.5 bytes, written as 3,
    // while 4:4:4, 4:2:2 and mono give 3, 2 and 1 bytes.
    long long halfBytesPerPixel = 3; // 4:2:0
    std::istringstream fields(header.substr(10));
    // Other fields, such as interlacing and aspect, are ignored; a rate field that isn't two
    // numbers rejects the file.
    for (std::string field; fields >> field;) {
        if (field[0] == 'W')
            width = std::atoll(field.c_str() + 1);
        else if (field[0] == 'H')
            height = std::atoll(field.c_str() + 1);
        else if (field[0] == 'F' && std::sscanf(field.c_str() + 1, "%lld:%lld", &rate, &scale) != 2)
            return std::nullopt;
        else if (field.rfind("C444", 0) == 0)
            halfBytesPerPixel = 6;
        else if (field.rfind("C422", 0) == 0)
            halfBytesPerPixel = 4;
        else if (field.rfind("Cmono", 0) == 0)
            halfBytesPerPixel = 2;
    }
    std::error_code error;
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path, error));
    if (error || width <= 0 || height <= 0 || rate <= 0 || scale <= 0)
        return std::nullopt;
    // Each frame is the six-byte frame header plus its pixels: 320x240 in 4:2:0 gives 6 +
    // 320*240*3/2 = 115206 bytes.
    const auto frameBytes = static_cast<std::int64_t>(std::string_view("FRAME\n").size() + width * height * halfBytesPerPixel / 2);
    // The header line and its newline are not counted as frames, and the integer division drops a
    // trailing partial frame.
    const std::int64_t frames = (size - static_cast<std::int64_t>(header.size()) - 1) / frameBytes;
    // 250 frames at F25:1 give 250 * 1 * 10,000,000 / 25 = 100,000,000 ticks, which is 10 seconds.
    return frames * scale * 10000000 / rate;
}

/// The length of a PCM WAV file in ticks, from its "fmt " and "data" chunks wherever they stand:
/// encoders write others before the sound (a LIST of tags, say). A data chunk of unknown size (0
/// or past the end, as a streaming encoder leaves it) runs to the end of the file. None for other
/// files.
std::optional<std::int64_t> wavRunTimeTicks(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    // Reads a little-endian 32-bit field whatever the host's byte order.
    const auto u32 = [](const char* at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(at[0])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(at[1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(at[2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(at[3])) << 24;
    };
    char riff[12] = {};
    // The 12-byte RIFF header must say RIFF and WAVE; the size field between them is not used.
    if (!file.read(riff, sizeof riff) || std::string_view(riff, 4) != "RIFF" || std::string_view(riff + 8, 4) != "WAVE")
        return std::nullopt;
    std::error_code error;
    const auto fileSize = static_cast<std::int64_t>(std::filesystem::file_size(path, error));
    if (error)
        return std::nullopt;
    std::uint32_t bytesPerSecond = 0;
    // Walks the 8-byte chunk headers up to the data chunk; reaching the end of the file without
    // one gives none.
    for (char chunk[8]; file.read(chunk, sizeof chunk);) {
        const std::string_view id(chunk, 4);
        const std::int64_t size = u32(chunk + 4);
        if (id == "data") {
            // A data chunk that comes before any fmt chunk cannot be timed.
            if (bytesPerSecond == 0)
                return std::nullopt;
            // rest is what follows the data chunk's header, and it caps a declared size that runs
            // past the end of the file.
            const std::int64_t rest = fileSize - static_cast<std::int64_t>(file.tellg());
            // 1,764,000 data bytes at 176,400 bytes per second give 17,640,000,000,000 / 176,400 =
            // 100,000,000 ticks, which is 10 seconds.
            return (size == 0 ? rest : std::min(size, rest)) * 10000000 / bytesPerSecond;
        }
        if (id == "fmt ") {
            char format[16];
            if (size < static_cast<std::int64_t>(sizeof format) || !file.read(format, sizeof format))
                return std::nullopt;
            // Bytes 8 to 11 of the fmt chunk hold the average bytes per second.
            bytesPerSecond = u32(format + 8);
            // Skips the rest of a fmt chunk longer than 16 bytes, plus its pad byte when the size
            // is odd.
            file.seekg(size - static_cast<std::int64_t>(sizeof format) + (size & 1), std::ios::cur);
        } else {
            // Chunks are padded to an even size.
            file.seekg(size + (size & 1), std::ios::cur);
        }
    }
    return std::nullopt;
}

/// A date as the server writes it: "2026-01-01T00:00:00.0000000Z".
std::string serverDate(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    // gmtime_r gives UTC, so the text never depends on the local time zone.
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.0000000Z", &utc);
    return text;
}

/// Seconds since 2001-01-01 (how the client writes an offline action's date) as a server date.
std::string serverDateFromReferenceSeconds(double seconds) {
    constexpr double kUnixSecondsAt2001 = 978307200;
    // A missing or non-finite date, such as the NaN that the offline-action route passes for an
    // absent Date, falls back to the current time.
    if (!std::isfinite(seconds))
        return serverDate(std::chrono::system_clock::now());
    // 0 seconds gives 978,307,200 Unix seconds, which is written as 2001-01-01T00:00:00.0000000Z.
    return serverDate(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds + kUnixSecondsAt2001))));
}

/// A served clip is far shorter than the library's items claim: their run times (and resume
/// positions, at the same share) shrink to the clip, so that resuming starts inside it instead of
/// past its end, where the player shows nothing. Audio items follow the audio file when one is
/// served for them.
std::vector<json::Value> fittedToClip(std::vector<json::Value> items, const std::optional<std::filesystem::path>& media,
                                      const std::optional<std::filesystem::path>& audio) {
    // Without a served video there is no clip length. Audio items take the WAV length when an
    // audio file is given, and otherwise the video clip's length.
    const auto videoClip = media ? clipRunTimeTicks(*media) : std::nullopt;
    const auto audioClip = audio ? wavRunTimeTicks(*audio) : videoClip;
    for (auto& item : items) {
        if (!item.contains("RunTimeTicks"))
            continue;
        // Items with MediaType Audio take the audio length; every other item takes the video's.
        const auto clip = item.value("MediaType", std::string()) == "Audio" ? audioClip : videoClip;
        if (!clip || *clip <= 0)
            continue;
        const std::int64_t runTime = item["RunTimeTicks"].get<std::int64_t>();
        // Items already no longer than the clip keep their values.
        if (runTime <= *clip)
            continue;
        if (item.contains("UserData") && item["UserData"].contains("PlaybackPositionTicks")) {
            auto& position = item["UserData"]["PlaybackPositionTicks"];
            // The position keeps its share of the run time: 20 of 102 minutes over a 10-second
            // clip becomes 19,607,843 ticks, truncated.
            position = static_cast<std::int64_t>(static_cast<double>(position.get<std::int64_t>()) * *clip / runTime);
        }
        item["RunTimeTicks"] = *clip;
        // Only sources longer than the clip are shortened.
        if (item.contains("MediaSources"))
            for (auto& source : item["MediaSources"])
                if (source.contains("RunTimeTicks") && source["RunTimeTicks"].get<std::int64_t>() > *clip)
                    source["RunTimeTicks"] = *clip;
    }
    return items;
}

// A strong validator of the bytes (FNV-1a): the same bytes give the same tag in every run, so a
// download survives the server's restart.
std::string strongTag(const std::string& bytes) {
    // The same bytes give the same 16-hex-digit tag, quoted as an ETag value is.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char byte : bytes)
        hash = (hash ^ static_cast<unsigned char>(byte)) * 0x100000001b3ull;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return "\"" + std::string(digits) + "\"";
}

} // namespace

FakeMediaLibrary::FakeMediaLibrary(FakeQuroServer& server, Options options)
    : server_(server)
    , options_(std::move(options))
    , items_(fittedToClip(buildItems(options_), options_.mediaFile, options_.audioFile)) {
    // Maps each id to its position in items_ and seeds the mutable UserData overlay from the items
    // that have one.
    for (std::size_t index = 0; index < items_.size(); ++index) {
        const auto id = items_[index]["Id"].get<std::string>();
        index_[id] = index;
        if (items_[index].contains("UserData"))
            userData_[id] = items_[index]["UserData"];
    }
    // No path, or a file that can't be opened, gives empty bytes, and the media routes answer
    // empty bytes with 404.
    const auto read = [](const std::optional<std::filesystem::path>& path) {
        std::string bytes;
        if (path) {
            std::ifstream file(*path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        return bytes;
    };
    media_ = read(options_.mediaFile);
    // Without an audio file, audio requests get the video bytes, and both tags are the same.
    audio_ = options_.audioFile ? read(options_.audioFile) : media_;
    mediaTag_ = strongTag(media_);
    audioTag_ = strongTag(audio_);
    // The server hands requests to this fallback; the destructor removes it, so the server stops
    // calling into this object.
    server_.setFallback([this](const RecordedRequest& request) { return answer(request); });
}

FakeMediaLibrary::~FakeMediaLibrary() { server_.setFallback({}); }

// An unknown id gives a null value, which callers check with is_null.
json::Value FakeMediaLibrary::item(const std::string& id) const {
    const auto found = index_.find(id);
    if (found == index_.end())
        return json::Value();
    // index_ and items_ are read without a lock because they stay fixed after construction; only
    // the overlay needs userDataMutex_.
    json::Value value = items_[found->second];
    std::lock_guard lock(userDataMutex_);
    if (const auto data = userData_.find(id); data != userData_.end())
        value["UserData"] = data->second;
    return value;
}

json::Value FakeMediaLibrary::userData(const std::string& id) const {
    std::lock_guard lock(userDataMutex_);
    const auto found = userData_.find(id);
    return found == userData_.end() ? json::Value() : found->second;
}

std::map<std::string, std::string> FakeMediaLibrary::playSessions() const {
    std::lock_guard lock(userDataMutex_);
    return playSessions_;
}

void FakeMediaLibrary::recordPosition(const std::string& itemId, std::int64_t positionTicks, bool stopped,
                                      const std::string& when) {
    // Unknown ids are ignored.
    const auto found = index_.find(itemId);
    if (found == index_.end())
        return;
    const std::int64_t runTime = items_[found->second].value("RunTimeTicks", std::int64_t{0});
    std::lock_guard lock(userDataMutex_);
    auto& data = userData_[itemId];
    if (!data.is_object())
        data = {{"PlaybackPositionTicks", 0}, {"Played", false}};
    data["PlaybackPositionTicks"] = std::max<std::int64_t>(0, positionTicks);
    // PlayedPercentage is position over run time, capped at 100: 30 of 44 minutes gives about
    // 68.2.
    data["PlayedPercentage"] =
        runTime > 0 ? std::min(100.0, static_cast<double>(positionTicks) * 100.0 / static_cast<double>(runTime)) : 0.0;
    data["LastPlayedDate"] = when;
    // A stop at or past nine tenths of the run time marks the item played, adds one to PlayCount
    // and clears the resume point. For 44 minutes (26,400,000,000 ticks), runTime / 10 * 9 is
    // 23,760,000,000.
    if (stopped && runTime > 0 && positionTicks >= runTime / 10 * 9) {
        data["Played"] = true;
        data["PlayCount"] = data.value("PlayCount", 0) + 1;
        data["PlaybackPositionTicks"] = 0;
        data["PlayedPercentage"] = 0.0;
    }
}

void FakeMediaLibrary::forgetSyncJobs() {
    std::lock_guard lock(mutex_);
    // Drops every ready item, transferred or not; the recorded job requests stay.
    readyItems_.clear();
}

std::vector<json::Value> FakeMediaLibrary::syncJobRequests() const {
    std::lock_guard lock(mutex_);
    return syncJobs_;
}

std::optional<FakeReply> FakeMediaLibrary::answer(const RecordedRequest& request) {
    const std::string prefix = "/quro/";
    // Paths outside /quro/ get nullopt, which leaves them to the server.
    if (request.path.rfind(prefix, 0) != 0)
        return std::nullopt;
    const std::string path = request.path.substr(prefix.size());
    // Preflight requests get 204 with CORS headers before any path or token check.
    if (request.method == "OPTIONS")
        return withCors(FakeReply(204))
            .withHeader("Access-Control-Allow-Headers", "X-Quro-Authorization, Content-Type, Accept")
            .withHeader("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS")
            .withHeader("Access-Control-Max-Age", "600");

    // This is the only route matched regardless of case.
    if (lowered(path) == "system/info/public")
        return jsonReply({{"Id", options_.serverId}, {"ServerName", options_.serverName}, {"Version", "4.9.0"},
                          {"LocalAddress", server_.baseUrl()}});

    // Pictures are answered without sign-in. The id is the segment after "Items/", e.g. movie-1
    // from Items/movie-1/Images/Primary.
    if (path.rfind("Items/", 0) == 0 && path.find("/Images/") != std::string::npos) {
        const auto id = path.substr(6, path.find('/', 6) - 6);
        const auto found = item(id);
        if (found.is_null())
            return withCors(FakeReply(404));
        // The colour comes from std::hash of the id, so the same id gets the same colour within a
        // run.
        const auto hue = std::hash<std::string>{}(id) % 360;
        const std::string name = found.value("Name", std::string());
        const std::string svg =
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 200 300\" preserveAspectRatio=\"xMidYMid slice\">"
            "<defs><linearGradient id=\"g\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\"><stop offset=\"0\" stop-color=\"hsl(" +
            std::to_string(hue) + ",55%,42%)\"/><stop offset=\"1\" stop-color=\"hsl(" + std::to_string((hue + 40) % 360) +
            ",45%,18%)\"/></linearGradient></defs><rect width=\"200\" height=\"300\" fill=\"url(#g)\"/>"
            "<text x=\"100\" y=\"160\" font-family=\"sans-serif\" font-size=\"22\" fill=\"#fff\" text-anchor=\"middle\">" +
            xmlEscaped(name) + "</text></svg>";
        // A tagged picture never changes, so browsers may keep it.
        return withCors(FakeReply(200, svg).withContentType("image/svg+xml").withHeader("Cache-Control", "public, max-age=31536000"))
            .withDelay(options_.pictureDelay);
    }

    // Sign-in needs a JSON object with a matching Username and Pw; a body that isn't JSON gets
    // 400, and wrong credentials get 401.
    if (request.method == "POST" && path == "Users/AuthenticateByName") {
        json::Value body;
        try {
            body = json::parse(request.body);
        } catch (const std::exception&) {
            return withCors(FakeReply(400));
        }
        if (!body.is_object() || body.value("Username", std::string()) != options_.userName ||
            body.value("Pw", std::string()) != options_.password)
            return withCors(FakeReply(401, "Invalid user or password").withContentType("text/plain"));
        return jsonReply({{"AccessToken", kAccessToken},
                          {"ServerId", options_.serverId},
                          {"User", {{"Id", kUserId}, {"Name", options_.userName}, {"ServerId", options_.serverId}}}});
    }

    const auto header = request.header("X-Quro-Authorization").value_or("");
    const auto query = queryOf(request.query);
    const auto apiKey = query.find("api_key");
    // A request counts as signed in if the authorization header contains Token=<access token>
    // anywhere, or if the query's api_key equals the token.
    const bool signedIn = header.find(std::string("Token=") + kAccessToken) != std::string::npos ||
                          (apiKey != query.end() && apiKey->second == kAccessToken);
    if (!signedIn)
        return withCors(FakeReply(401));
    return answerSignedIn(request, path);
}

json::Value FakeMediaLibrary::itemsPage(const RecordedRequest& request) const {
    const auto query = queryOf(request.query);
    const auto get = [&](const char* name) {
        const auto found = query.find(name);
        return found == query.end() ? std::string() : found->second;
    };
    const std::string parent = get("ParentId");
    const std::string term = lowered(get("SearchTerm"));
    const auto types = split(get("IncludeItemTypes"), ',');
    std::vector<const json::Value*> matching;
    // Filters apply in order: the parent; then a request with neither parent nor search term lists
    // nothing; then the case-insensitive name search; then the types; and during a search,
    // collection folders are left out.
    for (const auto& item : items_) {
        if (!parent.empty() && item.value("ParentId", std::string()) != parent)
            continue;
        if (parent.empty() && term.empty())
            continue;
        if (!term.empty() && lowered(item.value("Name", std::string())).find(term) == std::string::npos)
            continue;
        if (!types.empty() && std::find(types.begin(), types.end(), item.value("Type", std::string())) == types.end())
            continue;
        if (!term.empty() && item.value("Type", std::string()) == "CollectionFolder")
            continue;
        matching.push_back(&item);
    }
    // A StartIndex past the end is clamped, and a missing or unparsable one counts as 0.
    const std::size_t start = std::min<std::size_t>(std::strtoull(get("StartIndex").c_str(), nullptr, 10), matching.size());
    const std::string limitText = get("Limit");
    // Without a Limit every match is returned; Limit=0 returns none, while TotalRecordCount still
    // counts all of them.
    const std::size_t limit = limitText.empty() ? matching.size() : std::strtoull(limitText.c_str(), nullptr, 10);
    json::Value page = json::Value::array();
    for (std::size_t index = start; index < matching.size() && index < start + limit; ++index)
        page.push_back(item((*matching[index])["Id"].get<std::string>()));
    return {{"Items", page}, {"TotalRecordCount", matching.size()}, {"StartIndex", start}};
}

json::Value FakeMediaLibrary::resumeItems(const RecordedRequest& request) const {
    const auto query = queryOf(request.query);
    const auto mediaTypes = split(query.count("MediaTypes") ? query.at("MediaTypes") : std::string(), ',');
    std::vector<json::Value> started;
    for (const auto& stored : items_) {
        // Uses the current UserData, so reported positions and finished plays count.
        const auto current = item(stored["Id"].get<std::string>());
        // Only started, unfinished items are listed: played items and items at position 0 are left
        // out.
        if (!current.contains("UserData") || current["UserData"].value("Played", false) ||
            current["UserData"].value("PlaybackPositionTicks", std::int64_t{0}) <= 0)
            continue;
        if (!mediaTypes.empty() && std::find(mediaTypes.begin(), mediaTypes.end(),
                                             current.value("MediaType", std::string())) == mediaTypes.end())
            continue;
        started.push_back(current);
    }
    // Last played first; never played (a position the library came with) after them.
    std::stable_sort(started.begin(), started.end(), [](const json::Value& a, const json::Value& b) {
        // Dates compare as text, which follows time order because serverDate writes fixed-width
        // UTC; an item without a date compares as empty.
        return a["UserData"].value("LastPlayedDate", std::string()) > b["UserData"].value("LastPlayedDate", std::string());
    });
    const std::string limitText = query.count("Limit") ? query.at("Limit") : std::string();
    if (!limitText.empty())
        started.resize(std::min<std::size_t>(started.size(), std::strtoull(limitText.c_str(), nullptr, 10)));
    return {{"Items", json::Value(started)}, {"TotalRecordCount", started.size()}};
}

std::optional<FakeReply> FakeMediaLibrary::answerSignedIn(const RecordedRequest& request, const std::string& path) {
    const std::string user = std::string("Users/") + kUserId;
    if (request.method == "GET" && path == user + "/Views") {
        // Views are always the three collection folders, in a fixed order.
        json::Value views = json::Value::array({item(kMoviesId), item(kShowsId), item(kMusicId)});
        return jsonReply({{"Items", views}, {"TotalRecordCount", 3}});
    }
    if (request.method == "GET" && path == user + "/Items")
        return jsonReply(itemsPage(request));
    if (request.method == "GET" && path == user + "/Items/Resume")
        return jsonReply(resumeItems(request));
    if (request.method == "GET" && path == user + "/Items/Latest") {
        json::Value latest = json::Value::array();
        // Latest is a fixed list; movies beyond a small movieCount are skipped.
        for (const char* id : {"movie-2", "movie-1", "series-0", kAlbumId})
            if (!item(id).is_null())
                latest.push_back(item(id));
        return jsonReply(latest);
    }
    if (request.method == "GET" && path.rfind(user + "/Items/", 0) == 0) {
        // The rest of the path is percent-decoded as a single id; Resume and Latest are matched
        // before this route.
        const auto found = item(percentDecoded(path.substr(user.size() + 7)));
        return found.is_null() ? withCors(FakeReply(404)) : jsonReply(found);
    }
    // Any path under Videos/ or Audio/ gets the whole file, whatever id follows, with no ETag or
    // range headers.
    if (request.method == "GET" && (path.rfind("Videos/", 0) == 0 || path.rfind("Audio/", 0) == 0)) {
        const auto& bytes = path.rfind("Audio/", 0) == 0 ? audio_ : media_;
        if (bytes.empty())
            return withCors(FakeReply(404));
        return withCors(FakeReply(200, bytes).withContentType("application/octet-stream"));
    }
    // answerPlayback returns nullopt when it doesn't match, so routing goes on.
    if (auto played = answerPlayback(request, path))
        return played;
    if (request.method == "POST" && path == "Sync/Jobs") {
        json::Value body;
        try {
            body = json::parse(request.body);
        } catch (const std::exception&) {
            return withCors(FakeReply(400));
        }
        std::size_t id = 0;
        {
            std::lock_guard lock(mutex_);
            syncJobs_.push_back(body);
            // Job ids are 1-based positions in syncJobs_.
            id = syncJobs_.size();
            // A folder (album, season, series) stands for the media below it, as a real server syncs it.
            const std::function<void(const std::string&)> addReady = [&](const std::string& itemId) {
                const auto found = item(itemId);
                if (found.is_null())
                    return;
                if (!found.value("IsFolder", false)) {
                    // Ready item ids are the job id times 1000 plus a count across all jobs: for
                    // job 2, with 5 items already ready, the next id is 2006.
                    readyItems_.push_back({static_cast<std::int64_t>(id * 1000 + readyItems_.size() + 1),
                                           static_cast<std::int64_t>(id), itemId, body.value("TargetId", std::string()),
                                           false});
                    return;
                }
                for (const auto& child : items_)
                    if (child.value("ParentId", std::string()) == itemId)
                        addReady(child["Id"].get<std::string>());
            };
            // Non-string entries and unknown ids add nothing, but the job is still recorded and
            // answered.
            if (body.contains("ItemIds") && body["ItemIds"].is_array())
                for (const auto& itemId : body["ItemIds"])
                    if (itemId.is_string())
                        addReady(itemId.get<std::string>());
        }
        // The count and the requested ids in this reply are fixed, not taken from the request.
        return jsonReply({{"Job",
                           {{"Id", id},
                            {"TargetId", body.value("TargetId", std::string())},
                            {"Status", "Queued"},
                            {"UserId", 1},
                            {"RequestedItemIds", json::Value::array({1})},
                            {"ItemCount", 1}}},
                          {"JobItems", json::Value::array()}});
    }
    // Sync/OfflineActions has already been answered by answerPlayback; every other Sync/ path goes
    // to answerSync, which answers unknown ones with 404.
    if (path.rfind("Sync/", 0) == 0)
        return answerSync(request, path);
    if (request.method == "POST" && path == "Sessions/Logout")
        return withCors(FakeReply(204));
    return withCors(FakeReply(404));
}

std::optional<FakeReply> FakeMediaLibrary::answerPlayback(const RecordedRequest& request, const std::string& path) {
    if (request.method != "POST")
        return std::nullopt;
    const auto body = [&]() -> std::optional<json::Value> {
        try {
            return json::parse(request.body);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    const std::string playbackInfoSuffix = "/PlaybackInfo";
    // Only POST gets this far. The id is what lies between "Items/" and "/PlaybackInfo",
    // percent-decoded.
    if (path.rfind("Items/", 0) == 0 && path.size() > playbackInfoSuffix.size() &&
        path.compare(path.size() - playbackInfoSuffix.size(), std::string::npos, playbackInfoSuffix) == 0) {
        const auto id = percentDecoded(path.substr(6, path.size() - 6 - playbackInfoSuffix.size()));
        const auto found = item(id);
        if (found.is_null() || !found.contains("MediaSources"))
            return withCors(FakeReply(404));
        std::string session;
        {
            std::lock_guard lock(userDataMutex_);
            // Each PlaybackInfo call opens a new session, named from the counter and the id, such
            // as ps<counter>-movie-1.
            session = "ps" + std::to_string(nextPlaySession_++) + "-" + id;
            playSessions_[session] = id;
        }
        return jsonReply({{"MediaSources", found["MediaSources"]}, {"PlaySessionId", session}});
    }
    const bool started = path == "Sessions/Playing";
    const bool progressed = path == "Sessions/Playing/Progress";
    const bool stopped = path == "Sessions/Playing/Stopped";
    if (started || progressed || stopped) {
        const auto report = body();
        // A report without a string ItemId gets 400.
        if (!report || !report->is_object() || !(*report)["ItemId"].is_string())
            return withCors(FakeReply(400));
        const auto& position = (*report)["PositionTicks"];
        // A report without a numeric PositionTicks still gets 204 but changes nothing; only a
        // Stopped report can mark an item played.
        if (position.is_number())
            recordPosition((*report)["ItemId"].get<std::string>(), position.get<std::int64_t>(), stopped,
                           serverDate(std::chrono::system_clock::now()));
        return withCors(FakeReply(204));
    }
    if (path == "Sync/OfflineActions") {
        const auto actions = body();
        if (!actions || !actions->is_array())
            return withCors(FakeReply(400));
        // Only actions of Type 0 with a string ItemId and a numeric position are applied, each as
        // a stop at its own date, with any fraction of the position truncated. Other actions are
        // skipped without an error.
        for (const auto& action : *actions)
            if (action.is_object() && action.value("Type", -1) == 0 && action["ItemId"].is_string() &&
                action["PositionTicks"].is_number())
                recordPosition(action["ItemId"].get<std::string>(),
                               static_cast<std::int64_t>(action["PositionTicks"].get<double>()), true,
                               serverDateFromReferenceSeconds(action.value("Date", std::nan(""))));
        return withCors(FakeReply(204));
    }
    return std::nullopt;
}

std::optional<FakeReply> FakeMediaLibrary::answerSync(const RecordedRequest& request, const std::string& path) {
    // All sync handling holds mutex_, which also guards readyItems_ against a Sync/Jobs request at
    // the same moment.
    std::lock_guard lock(mutex_);
    if (request.method == "GET" && path == "Sync/Items/Ready") {
        // A missing TargetId gives an empty target, which matches only items queued without a
        // TargetId.
        const auto target = queryOf(request.query)["TargetId"];
        json::Value ready = json::Value::array();
        for (const auto& entry : readyItems_) {
            // Transferred items are no longer offered.
            if (entry.transferred || entry.targetId != target)
                continue;
            const auto found = item(entry.itemId);
            ready.push_back({{"ServerId", options_.serverId},
                             {"SyncJobId", entry.jobId},
                             {"SyncJobName", found.value("Name", std::string())},
                             {"SyncJobDateCreated", "2026-01-01T00:00:00.0000000Z"},
                             {"SyncJobItemId", entry.id},
                             {"OriginalFileName", entry.itemId + ".mkv"},
                             {"Item", found},
                             {"UserId", kUserId},
                             {"AdditionalFiles", json::Value::array()}});
        }
        return jsonReply(ready);
    }
    // Per-item routes are found by scanning readyItems_ for a matching prefix; an item still
    // serves its file after it is transferred.
    for (auto& entry : readyItems_) {
        const std::string prefix = "Sync/JobItems/" + std::to_string(entry.id) + "/";
        if (request.method == "GET" && path == prefix + "File") {
            const bool audio = item(entry.itemId).value("MediaType", std::string()) == "Audio";
            const auto& bytes = audio ? audio_ : media_;
            if (bytes.empty())
                return withCors(FakeReply(404));
            // Byte ranges are answered by the server's library; the tag never changes, so If-Range holds.
            FakeReply reply(200, bytes);
            reply.withContentType("application/octet-stream")
                .withHeader("ETag", audio ? audioTag_ : mediaTag_)
                .withHeader("Accept-Ranges", "bytes");
            // Pacing applies only for a positive rate.
            if (options_.syncBytesPerSecond > 0)
                reply.paced(options_.syncBytesPerSecond);
            return withCors(std::move(reply));
        }
        if (request.method == "POST" && path == prefix + "Transferred") {
            // Only hides the item from Ready; it stays in readyItems_ and survives the deletion of
            // its job.
            entry.transferred = true;
            return withCors(FakeReply(204));
        }
    }
    if (request.method == "POST" && path == "Sync/Data")
        return jsonReply({{"ItemIdsToRemove", json::Value::array()}});
    if (request.method == "DELETE" && path.rfind("Sync/Jobs/", 0) == 0) {
        // The job id follows "Sync/Jobs/"; text that isn't a number parses as 0, which matches no
        // job.
        const auto jobId = std::strtoll(path.c_str() + 10, nullptr, 10);
        const auto before = readyItems_.size();
        // Only untransferred items of the job are removed, and the answer is 404 when there were
        // none.
        std::erase_if(readyItems_, [&](const ReadyItem& entry) { return entry.jobId == jobId && !entry.transferred; });
        return withCors(FakeReply(readyItems_.size() < before ? 204 : 404));
    }
    return withCors(FakeReply(404));
}

} // namespace quro::testing
