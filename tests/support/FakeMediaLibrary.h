// A media library served by a FakeQuroServer: one user, a movie, a show and a music library with
// pictures and streams, the sign-in, library, search, resume and latest endpoints, and sync jobs
// with their downloads,
// answered the way a browser page asks for them (cross-origin, with preflights).
//
// It keeps the user's data of each item as a server does: the playback-info request hands out a
// play session with the item's media sources; start, progress and stop reports ("Sessions/Playing",
// ".../Progress", ".../Stopped") and posted offline actions ("Sync/OfflineActions", type 0) move
// the item's resume position and last-played date, and a stop at 90 % of its run time or later
// marks it played from the start. "Items/Resume" lists what has a position, last played first.
//
// Threads: the server calls it on its own threads; every member may be called from any thread.
#pragma once

#include "platform/Json.h"
#include "support/FakeQuroServer.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quro::testing {

class FakeMediaLibrary {
public:
    struct Options {
        std::string serverId = "f4ce5e2v3r";
        std::string serverName = "Fake Quro";
        std::string userName = "alice";
        std::string password = "wonderland";
        /// Items in the movie library; the first three have names, the rest are numbered.
        int movieCount = 3;
        /// Tracks of the album ("track-1" on); the first three have names, the rest are numbered.
        int trackCount = 3;
        /// Served for every video and audio stream; none: streams answer 404. When it is a
        /// YUV4MPEG2 clip, longer items claim its length, and resume positions keep their share of it.
        std::optional<std::filesystem::path> mediaFile;
        /// Served for audio streams and the synced files of audio items instead of `mediaFile`;
        /// when it is a WAV file, tracks claim its length.
        std::optional<std::filesystem::path> audioFile;
        /// Sync downloads of the media go at about this many bytes a second; 0: as fast as they can.
        std::size_t syncBytesPerSecond = 0;
        /// Each picture comes this long after it was asked for, as from a slow server.
        std::chrono::milliseconds pictureDelay{0};
    };

    /// Answers on `server` (as its fallback) until destroyed; the server must outlive it.
    FakeMediaLibrary(FakeQuroServer& server, Options options);
    explicit FakeMediaLibrary(FakeQuroServer& server) : FakeMediaLibrary(server, Options{}) {}
    ~FakeMediaLibrary();
    FakeMediaLibrary(const FakeMediaLibrary&) = delete;
    FakeMediaLibrary& operator=(const FakeMediaLibrary&) = delete;

    const Options& options() const { return options_; }
    static constexpr const char* kUserId = "u5e7a11ce";
    static constexpr const char* kAccessToken = "t0ken-of-alice";
    static constexpr const char* kMoviesId = "lib-movies";
    static constexpr const char* kShowsId = "lib-shows";
    static constexpr const char* kMusicId = "lib-music";
    /// The first movie: two audio streams and a subtitle, watched to 20 minutes.
    static constexpr const char* kFirstMovieId = "movie-0";
    static constexpr const char* kAlbumId = "album-0";

    /// The library item `id` as the server writes it; null when there is none.
    json::Value item(const std::string& id) const;
    /// The bodies of the sync jobs created so far, in order. Each media item a job names (for a
    /// folder, each media item below it) is then ready for download by the job's target
    /// ("Sync/Items/Ready?TargetId=", its file the streams' bytes) until reported transferred or its
    /// job deleted ("DELETE Sync/Jobs/<id>", 404 once no item of that job waits); "Sync/Data" asks
    /// to remove nothing.
    std::vector<json::Value> syncJobRequests() const;
    /// As a server started again without its sync jobs: no item is ready any more, no job can be
    /// deleted, and the numbers of new jobs go on. `syncJobRequests` still lists what was asked.
    void forgetSyncJobs();
    /// The play sessions handed out so far, each with the item it was asked for.
    std::map<std::string, std::string> playSessions() const;
    /// The user's data of item `id` as the server holds it now; null when there is none.
    json::Value userData(const std::string& id) const;

private:
    std::optional<FakeReply> answer(const RecordedRequest& request);
    std::optional<FakeReply> answerSignedIn(const RecordedRequest& request, const std::string& path);
    std::optional<FakeReply> answerSync(const RecordedRequest& request, const std::string& path);
    std::optional<FakeReply> answerPlayback(const RecordedRequest& request, const std::string& path);
    json::Value itemsPage(const RecordedRequest& request) const;
    json::Value resumeItems(const RecordedRequest& request) const;
    /// A report's position moves the item's resume point; `stopped` applies the played rule.
    void recordPosition(const std::string& itemId, std::int64_t positionTicks, bool stopped, const std::string& when);

    /// One item of a sync job, ready for this device until it was reported transferred.
    struct ReadyItem {
        std::int64_t id;
        std::int64_t jobId;
        std::string itemId;
        std::string targetId;
        bool transferred;
    };

    FakeQuroServer& server_;
    Options options_;
    mutable std::mutex mutex_;
    const std::vector<json::Value> items_;
    std::map<std::string, std::size_t> index_;
    std::vector<json::Value> syncJobs_;
    std::vector<ReadyItem> readyItems_;
    /// The media's strong validator: the same bytes give the same tag in every run, so a
    /// download survives the server's restart.
    std::string mediaTag_;
    std::string audioTag_;
    std::string media_;
    std::string audio_;
    /// Guards the user's data and the play sessions (apart from `mutex_`, which sync answers hold
    /// while they read items).
    mutable std::mutex userDataMutex_;
    std::map<std::string, json::Value> userData_;
    std::map<std::string, std::string> playSessions_;
    std::uint64_t nextPlaySession_ = 1;
};

} // namespace quro::testing
