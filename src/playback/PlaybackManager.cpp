/*
 * Keeps the native player for the whole process and builds a fresh remote player on every switch
 * away from the device, with `player_` naming whichever one is current. `setPlaybackIsLocal`
 * switches, tells the observers, then points the media controls and the event handler at the new
 * player. Every play request first activates the audio session, then hands the request to the
 * current player, then may donate the played item to the suggestions sink. `mutex_` guards the
 * current player, the remote handle and the context id, and `observersMutex_` guards the observer
 * table.
 */
#include "playback/PlaybackManager.h"

#include "QuroKitModel/OfflineDataController.h"
#include "connection/ApiClient.h"
#include "connection/ConnectionManager.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "playback/ChromecastPlayer.h"
#include "playback/NativeMpvPlayer.h"
#include "playback/PlayerCommandCall.h"
#include "playback/RemotePlayer.h"

#include <glib.h>

#include <algorithm>
#include <limits>

namespace quro {

namespace {

constexpr std::string_view kLogCategory = "PlaybackManager";

// Only 'A'–'Z' are folded, so "ChromeCast" becomes "chromecast" and any other byte is kept as it
// is.
std::string lowercasedAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); });
    return text;
}

// The separator goes in only once the text is non-empty, so {"a","b"} with ", " gives "a, b", an
// empty list gives "", and {"", "b"} gives "b".
std::string joined(const std::vector<std::string>& values, std::string_view separator) {
    std::string text;
    for (const auto& value : values) {
        if (!text.empty())
            text += separator;
        text += value;
    }
    return text;
}

// GLib accepts only absolute paths here; on failure the error is freed and none is returned.
std::optional<std::string> fileUrl(const std::filesystem::path& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::string text(uri);
    g_free(uri);
    return text;
}

// A file URL's path; any other address as it is.
std::string playablePath(const std::string& url) {
    if (!url.starts_with("file:"))
        return url;
    // When GLib cannot turn the file URL into a path, the URL itself is returned, so the player
    // still gets an address.
    gchar* path = g_filename_from_uri(url.c_str(), nullptr, nullptr);
    if (!path)
        return url;
    std::string text(path);
    g_free(path);
    return text;
}

} // namespace

// Unlike `makeRemotePlayer`, this compares case-sensitively: "Chromecast" gives none here, yet it
// still selects the Cast player there.
std::optional<PlaybackContext> playbackContextFromId(const std::optional<std::string>& playerId) {
    if (playerId == "chromecast")
        return PlaybackContext::chromecast;
    if (playerId == "carplay")
        return PlaybackContext::carplay;
    return std::nullopt;
}

// Built by plain concatenation with no escaping; missing names become empty. Album artists are
// joined with ", " and artists with ",".
std::string fallbackItemJson(const BaseItemDto& item) {
    std::vector<std::string> albumArtists;
    for (const auto& pair : item.AlbumArtists)
        albumArtists.push_back(pair->Name.value_or(""));
    const auto artists = item.Artists.value_or(std::vector<std::string>{});
    return "{\n"
           "    Id: " + item.Id + ",\n"
           "    ServerId: " + item.ServerId + ",\n"
           "    Name: " + item.Name.value_or("") + ",\n"
           "    Album: " + item.Album.value_or("") + ",\n"
           "    AlbumArtist: (" + joined(albumArtists, ", ") + "),\n"
           "    Artists: [" + joined(artists, ",") + "],\n"
           "}";
}

// The `localPlayer_` lambda reads `dependencies_`, which is valid only because `dependencies_` is
// declared, and therefore initialized, before `localPlayer_`.
PlaybackManager::PlaybackManager(Dependencies dependencies)
    : dependencies_(std::move(dependencies))
    , localPlayer_([this] {
        if (dependencies_.localPlayer)
            return dependencies_.localPlayer;
        NativeMpvPlayer::Dependencies native;
        native.videoPresenter = dependencies_.videoPresenter;
        return std::shared_ptr<Player>(NativeMpvPlayer::create(std::move(native)));
    }())
    , remoteControls_(dependencies_.remoteControls ? dependencies_.remoteControls
                                                   : RemoteControls::make(RemoteControls::Dependencies{})) {
    // Only a native player gets the volume controller; an injected player of another kind does
    // not.
    if (auto native = std::dynamic_pointer_cast<NativeMpvPlayer>(localPlayer_))
        native->setVolumeControl(dependencies_.volumeController);
    // The handler is added as a listener only on the local player, and players hold listeners
    // weakly.
    if (dependencies_.eventHandler)
        localPlayer_->addDelegate(dependencies_.eventHandler);
    // With no id this yields the page player kind, so `remotePlayer()` has a value before the
    // first switch.
    remotePlayer_ = makeRemotePlayer(std::nullopt);
    player_ = localPlayer_;
}

PlaybackManager::~PlaybackManager() = default;

std::shared_ptr<Player> PlaybackManager::player() const {
    std::lock_guard lock(mutex_);
    return player_;
}

std::shared_ptr<Player> PlaybackManager::remotePlayer() const {
    std::lock_guard lock(mutex_);
    return remotePlayer_.player;
}

std::optional<std::string> PlaybackManager::playbackContextId() const {
    std::lock_guard lock(mutex_);
    return playbackContextId_;
}

// Equality is pointer identity, so setting the player that is already current notifies nobody.
void PlaybackManager::setPlayer(std::shared_ptr<Player> player) {
    std::shared_ptr<Player> old;
    {
        std::lock_guard lock(mutex_);
        if (player_ == player)
            return;
        old = std::exchange(player_, player);
    }
    // Observers run after `mutex_` is released, so they may call `player()`. They run while
    // `observersMutex_` is held, so they must not add or remove observers: that mutex is not
    // recursive.
    std::lock_guard lock(observersMutex_);
    for (const auto& [id, observer] : observers_)
        observer(old, player);
}

std::size_t PlaybackManager::addPlayerObserver(PlayerObserver observer) {
    std::lock_guard lock(observersMutex_);
    // Ids start at 1 and only grow, so an id is never reused, and removing an unknown id erases
    // nothing.
    const auto id = nextObserverId_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void PlaybackManager::removePlayerObserver(std::size_t id) {
    std::lock_guard lock(observersMutex_);
    observers_.erase(id);
}

// The page is locked once here and may be null when it is gone; the default `ChromecastPlayer` is
// built without it.
RemotePlayerHandle PlaybackManager::makeRemotePlayer(const std::optional<std::string>& playerId) {
    auto page = dependencies_.webViewDelegate.lock();
    if (playerId && lowercasedAscii(*playerId) == "chromecast")
        return dependencies_.makeCastPlayer ? dependencies_.makeCastPlayer(std::move(page))
                                            : RemotePlayerHandle::of(std::make_shared<ChromecastPlayer>());
    if (dependencies_.makePagePlayer)
        return dependencies_.makePagePlayer(std::move(page));
    return RemotePlayerHandle::of(std::make_shared<RemotePlayer>(std::move(page)));
}

void PlaybackManager::setPlaybackIsLocal(bool isLocal, const std::optional<std::string>& playerId) {
    std::shared_ptr<Player> next;
    if (isLocal) {
        // The control is copied out under the lock so that `stopVolumeObserving` runs without
        // holding `mutex_`. The old remote handle stays stored.
        if (auto control = [this] { std::lock_guard lock(mutex_); return remotePlayer_.control; }())
            control->stopVolumeObserving();
        next = localPlayer_;
    } else {
        // This goes to the player that is current before the switch, so the outgoing player is the
        // one told to destroy itself.
        sendCommand(PlayerCommand::destroyPlayer, std::nullopt);
        // A new remote player is built on every remote switch, even one with the same id.
        auto remote = makeRemotePlayer(playerId);
        {
            std::lock_guard lock(mutex_);
            remotePlayer_ = remote;
        }
        if (remote.control)
            remote.control->startVolumeObserving();
        next = remote.player;
    }
    // Observers are told before `playbackContextId_` changes, so one that reads it during the call
    // sees the previous id.
    setPlayer(next);
    {
        std::lock_guard lock(mutex_);
        playbackContextId_ = playerId;
    }
    remoteControls_->setPlayer(player());
    remoteControls_->setPlaybackContext(playerId);
    // The handler follows every switch, remote ones included.
    if (dependencies_.eventHandler)
        dependencies_.eventHandler->setPlayer(next);
}

void PlaybackManager::sendCommand(PlayerCommand command, const std::optional<PlayerCommandArg>& argument) {
    const auto call = playerCommandCall(command, argument);
    // When `playerCommandCall` yields no call, the command is logged and dropped.
    if (!call) {
        log("Ignored the player command " + std::string(rawValue(command)) + ": it needs an index", kLogCategory);
        return;
    }
    // The command goes through the by-name `execute`, which the Cast and page players ignore.
    player()->execute(call->name, call->argument);
}

void PlaybackManager::startAudioSession(platform::AudioSession::Category category) {
    auto& session = dependencies_.audioSession ? *dependencies_.audioSession : platform::AudioSession::sharedInstance();
    // `activate` returns error text on failure; that failure is only logged and playback still
    // starts.
    if (auto error = session.activate(category))
        log("Failed to start audio session " + *error, kLogCategory);
}

void PlaybackManager::playVideo(const std::optional<std::string>& url, bool isLocal,
                                const std::optional<std::string>& itemId, const std::optional<std::string>& itemJson,
                                const std::optional<std::string>& mediaSourceJson, bool isTranscoding,
                                std::int64_t atStartPosMs, std::int32_t videoStreamIndex,
                                std::int32_t audioStreamIndex, std::int32_t subtitleStreamIndex,
                                const std::optional<std::string>& posterUrl) {
    startAudioSession(platform::AudioSession::Category::moviePlayback);
    player()->playVideo(url, isLocal, itemId, itemJson, mediaSourceJson, isTranscoding, atStartPosMs,
                        videoStreamIndex, audioStreamIndex, subtitleStreamIndex, posterUrl);
    // Without item JSON or a suggestions sink, nothing is decoded.
    if (!itemJson || !dependencies_.suggestions)
        return;
    try {
        donateItem(json::decode<std::shared_ptr<BaseItemDto>>(*itemJson));
    } catch (const std::exception&) {
        // An item the page sent in another shape only loses its suggestion; playback has started.
    }
}

// All three texts must decode, and there must be at least one entry; any failure gives the single
// log line and no playback.
void PlaybackManager::playAudio(const std::optional<std::string>& items, bool isLocal,
                                const std::optional<std::string>& mediaSourceJson, std::int32_t atStartIndex,
                                std::int64_t atStartPosMs) {
    if (items) {
        auto entries = MediaItem::mediaItemsFromJson(*items);
        if (entries && !entries->empty() && mediaSourceJson) {
            if (auto source = MediaSourceInfo::initWithJson(*mediaSourceJson)) {
                // Page-started queues are donated; `playMusicQueue` passes false instead.
                startAudioPlayback(*entries, isLocal, source, atStartIndex, atStartPosMs, true);
                return;
            }
        }
    }
    log("Failed to decode items for playback.", kLogCategory);
}

void PlaybackManager::startAudioPlayback(const std::vector<std::shared_ptr<MediaItem>>& items, bool isLocal,
                                         const std::shared_ptr<MediaSourceInfo>& mediaSource, std::int32_t atStartIndex,
                                         std::int64_t atStartPosMs, bool donate) {
    startAudioSession(platform::AudioSession::Category::audioPlayback);
    player()->playAudio(items, isLocal, mediaSource, atStartIndex, atStartPosMs);
    if (donate)
        donateAudioQueue(items, atStartIndex);
}

void PlaybackManager::playMusicQueue(const std::shared_ptr<ApiClient>& apiClient,
                                     const std::vector<std::shared_ptr<BaseItemDto>>& items, std::int64_t startIndex,
                                     std::int64_t, Completion completion) {
    log("[PlaybackManager] Playing music queue...", kLogCategory);
    // The switch to the native player happens at once, before the bitrate arrives, so it holds
    // even if building the queue fails.
    setPlaybackIsLocal(true, std::nullopt);
    // Only a weak reference is captured: a manager destroyed before the answer arrives gives
    // `completion(false)`.
    apiClient->getMaxStreamingBitrate([weak = weak_from_this(), apiClient, items, startIndex,
                                       completion = std::move(completion)](std::int64_t bitrate) {
        auto self = weak.lock();
        if (!self) {
            completion(false);
            return;
        }
        SharedSource shared;
        std::vector<std::shared_ptr<MediaItem>> entries;
        for (const auto& item : items) {
            // Items without an address are skipped, so `startIndex` counts entries, not items.
            // With 5 items where item 1 has no address, index 3 plays item 4.
            if (auto entry = self->mediaItemFromItem(*item, *apiClient, bitrate, shared))
                entries.push_back(std::move(entry));
        }
        // The index must fit the int32 the player takes, so 2^31 is rejected. Whether it lies
        // within the entries is left to the player.
        const bool fits = startIndex >= std::numeric_limits<std::int32_t>::min() &&
                          startIndex <= std::numeric_limits<std::int32_t>::max();
        if (entries.empty() || !shared.source || !fits) {
            completion(false);
            return;
        }
        self->startAudioPlayback(entries, false, shared.source, static_cast<std::int32_t>(startIndex), 0, false);
        completion(true);
    });
}

std::optional<std::string> PlaybackManager::audioUrlForItem(ApiClient& apiClient, const BaseItemDto& item,
                                                            std::optional<std::int64_t> maxBitrate) {
    if (auto downloaded = offlineStore().getDownloadedItem(apiClient.serverInfo().Id, item.Id);
        downloaded && downloaded->localPath()) {
        // `relative_path` drops the leading root so the stored path is re-rooted: "/Music/a.mp3"
        // becomes Documents/Music/a.mp3. If the URI conversion fails, none is returned, with no
        // streaming fallback.
        return fileUrl(platform::DataRoot::documents() / std::filesystem::path(*downloaded->localPath()).relative_path());
    }
    return apiClient.getUniversalAudioUrl(item, "ts", "hls", "aac", std::nullopt, maxBitrate, std::nullopt, std::nullopt, 0,
                                          false);
}

// Mutates `item`, adding a media source when there is none and setting `PlaylistItemId`; these
// changes land on the caller's shared item objects.
std::shared_ptr<MediaItem> PlaybackManager::mediaItemFromItem(BaseItemDto& item, ApiClient& apiClient,
                                                              std::optional<std::int64_t> bitrate, SharedSource& shared) {
    const auto url = audioUrlForItem(apiClient, item, bitrate);
    if (!url)
        return nullptr;
    if (!item.MediaSources || item.MediaSources->empty())
        item.MediaSources = std::vector<std::shared_ptr<MediaSourceInfo>>{
            std::make_shared<MediaSourceInfo>(item.Id, item.RunTimeTicks)};
    // Only the first item that yields an entry supplies the source shared by the whole queue.
    if (!shared.source)
        shared.source = item.MediaSources->empty() ? nullptr : item.MediaSources->front();

    std::string cover;
    if (dependencies_.imageUrl)
        cover = dependencies_.imageUrl(item, apiClient).value_or("");
    // The atomic counter makes ids unique within the process: "nativePlaylistItem0",
    // "nativePlaylistItem1" and so on.
    const auto playlistItemId = "nativePlaylistItem" + std::to_string(uniquePlaylistNumber_.fetch_add(1));
    auto entry = std::make_shared<MediaItem>(playablePath(*url), item.Name.value_or(""), item.Album.value_or(""),
                                             joined(item.Artists.value_or(std::vector<std::string>{}), ", "), cover,
                                             item.ServerId, item.Id, playlistItemId);
    // Set before encoding so that the entry's JSON carries the playlist id.
    item.PlaylistItemId = playlistItemId;
    try {
        entry->setItemJson(json::encode(item));
    } catch (const std::exception&) {
        entry->setItemJson(fallbackItemJson(item));
    }
    return entry;
}

void PlaybackManager::donateItem(const std::shared_ptr<BaseItemDto>& item) {
    if (item && dependencies_.suggestions)
        dependencies_.suggestions->donate(item);
}

void PlaybackManager::donateAudioQueue(const std::vector<std::shared_ptr<MediaItem>>& items, std::int32_t atStartIndex) {
    if (items.empty() || !dependencies_.suggestions)
        return;
    // An index outside the list falls back to the first entry: index 7 of 3 entries donates entry
    // 0.
    const auto& entry = atStartIndex >= 0 && static_cast<std::size_t>(atStartIndex) < items.size() ? items[atStartIndex]
                                                                                                   : items.front();
    auto apiClient = connectionManager().apiClient(items.front()->serverId());
    if (!apiClient)
        return;
    const auto& itemId = entry->itemId();
    // The text after "local:" is the local id ("local:abc" gives "abc"). If no local item is
    // found, the full id, prefix included, is fetched from the server.
    if (const auto marker = itemId.find("local:"); marker != std::string::npos) {
        const auto local = offlineStore().getLocalItem(apiClient->serverInfo().Id, itemId.substr(marker + 6));
        if (local && local->item()) {
            donateItem(local->item());
            return;
        }
    }
    // Reconnect errors are ignored and the fetch is tried anyway; a null item or a destroyed
    // manager means no donation.
    apiClient->tryReconnect(nullptr, [weak = weak_from_this(), apiClient, itemId](std::optional<std::string>,
                                                                                 std::optional<MessageError>) {
        apiClient->getItem(apiClient->userId(), itemId, json::DecodingOptions{},
                           ApiClient::ItemCompletion([weak](std::shared_ptr<BaseItemDto> item) {
                               if (auto self = weak.lock())
                                   self->donateItem(item);
                           }));
    });
}

// Each of these forwards to the player current at the moment of the call, read under `mutex_`.
void PlaybackManager::execute(const std::string& name, const json::Value& argument) { player()->execute(name, argument); }

void PlaybackManager::queueItems(const std::vector<std::shared_ptr<MediaItem>>& items, bool next) {
    player()->queueItems(items, next);
}

void PlaybackManager::removeFromPlaylistAtIndex(std::int32_t index) { player()->removeFromPlaylistAtIndex(index); }

void PlaybackManager::movePlaylistItemFromIndex(std::int32_t from, std::int32_t to) {
    player()->movePlaylistItemFromIndex(from, to);
}

std::int64_t PlaybackManager::currentMediaType() const { return player()->currentMediaType(); }

// An injected store or connection manager wins over the shared instance.
OfflineDataController& PlaybackManager::offlineStore() const {
    return dependencies_.offlineStore ? *dependencies_.offlineStore : OfflineDataController::shared();
}

ConnectionManager& PlaybackManager::connectionManager() const {
    return dependencies_.connectionManager ? *dependencies_.connectionManager : ConnectionManager::sharedInstance();
}

} // namespace quro
