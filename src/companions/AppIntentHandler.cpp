/*
 * Answers a play-media intent in two stages. handleIntent finds the API client named by the first
 * identifier's leading segment and asks it to reconnect. Only when the reconnect yields an address
 * does playResolvedItems turn the items into a single server request, whose results go to the
 * delegate's playMusicQueue; a movie goes to playVideo instead. Each failure found here answers
 * through one wrapper that tolerates a null completion.
 */
#include "companions/AppIntentHandler.h"

#include "connection/ConnectionManager.h"

#include <numeric>

namespace quro {
namespace {

using Response = PlayMediaIntentHandler::Response;

// Splits on '/' and drops empty segments: "srv//album/42/" gives {"srv", "album", "42"}, and ""
// gives nothing. When no '/' is left, end is clamped to the size, so start passes it and the loop
// ends.
std::vector<std::string> pieces(const std::string& identifier) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= identifier.size()) {
        const auto end = std::min(identifier.find('/', start), identifier.size());
        if (end > start)
            parts.push_back(identifier.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Comma-separated list for the server's Ids and ArtistIds fields: {"a", "b"} gives "a,b".
std::string joined(const std::vector<std::string>& ids) {
    std::string text;
    for (const auto& id : ids)
        text += (text.empty() ? "" : ",") + id;
    return text;
}

} // namespace

AppIntentHandler::AppIntentHandler(std::shared_ptr<PlaybackIntentDelegate> playbackIntentDelegate,
                                   std::shared_ptr<ConnectionManager> connectionManager)
    : delegate_(std::move(playbackIntentDelegate))
    , connectionManager_(std::move(connectionManager)) {}

void AppIntentHandler::handleIntent(const PlayMediaIntent& intent, Completion completion) {
    const auto answer = [completion](Response response) {
        if (completion)
            completion(response);
    };
    if (intent.mediaItems.empty())
        return answer(Response::failure);
    const auto parts = pieces(intent.mediaItems.front().identifier);
    if (parts.empty())
        return answer(Response::failure);
    // A null manager given to the constructor means the process-wide one.
    auto& connections = connectionManager_ ? *connectionManager_ : ConnectionManager::sharedInstance();
    const auto client = connections.apiClient(parts.front());
    if (!client)
        return answer(Response::failure);
    // The callback captures this, so the handler must outlive the reconnect. The intent is
    // captured by copy, since the caller's may be gone by then.
    client->tryReconnect(nullptr, [this, client, intent, answer](std::optional<std::string> address,
                                                                 std::optional<MessageError> error) {
        if (!address || error)
            return answer(Response::failure);
        playResolvedItems(client, intent, answer);
    });
}

void AppIntentHandler::playResolvedItems(const std::shared_ptr<ApiClient>& client, const PlayMediaIntent& intent,
                                         const Completion& answer) {
    std::vector<std::string> songs, albums, artists;
    for (const auto& item : intent.mediaItems) {
        const auto parts = pieces(item.identifier);
        // An identifier needs a server segment and an item segment; the item is its last segment,
        // so "srv/album/42" gives "42".
        if (parts.size() < 2)
            continue;
        const auto& itemId = parts.back();
        switch (item.type) {
        case MediaKind::song:
            songs.push_back(itemId);
            break;
        case MediaKind::album:
            albums.push_back(itemId);
            break;
        case MediaKind::artist:
            artists.push_back(itemId);
            break;
        case MediaKind::movie:
            // A movie answers at once with playVideo's result. Songs, albums and artists collected
            // earlier are never played, and later items are never read.
            return answer(delegate_->playVideo(client->serverId(), itemId) ? Response::success : Response::failure);
        case MediaKind::unknown:
        case MediaKind::music:
            break;
        }
    }
    ApiClient::Query query;
    // One request, by precedence. With two albums and one song, the request is for the first
    // album's audio (ParentId), and the second album and the song are ignored.
    if (!artists.empty())
        query = {{"MediaTypes", "Audio"}, {"Filters", "IsNotFolder"}, {"Recursive", "true"}, {"SortBy", "Random"},
                 {"ArtistIds", joined(artists)}};
    else if (!albums.empty())
        query = {{"MediaTypes", "Audio"}, {"Filters", "IsNotFolder"}, {"Recursive", "true"}, {"ParentId", albums.front()}};
    else if (!songs.empty())
        query = {{"MediaTypes", "Audio,Video"}, {"Filters", "IsNotFolder"}, {"Ids", joined(songs)}};
    else
        return answer(Response::failure);

    // Copies delegate_ rather than this, so the handler is not touched once the server answers. An
    // empty list answers failure without asking the delegate.
    const auto play = [delegate = delegate_, client, answer](std::vector<std::shared_ptr<BaseItemDto>> items) {
        if (items.empty())
            return answer(Response::failure);
        delegate->playMusicQueue(client, items,
                                 [answer](bool success) { answer(success ? Response::success : Response::failure); });
    };
    // A lone song is fetched by getItem; a null item becomes an empty list, and so failure.
    if (artists.empty() && albums.empty() && songs.size() == 1) {
        client->getItem(client->userId(), songs.front(), json::DecodingOptions{},
                        ApiClient::ItemCompletion([play](std::shared_ptr<BaseItemDto> item) {
                            play(item ? std::vector<std::shared_ptr<BaseItemDto>>{item}
                                      : std::vector<std::shared_ptr<BaseItemDto>>{});
                        }));
        return;
    }
    // The total count is ignored. A failed request (no value) becomes an empty list, and so
    // failure.
    client->getItems(client->userId(), query,
                     ApiClient::CountedItemsCompletion(
                         [play](std::optional<std::vector<std::shared_ptr<BaseItemDto>>> items, std::int64_t) {
                             play(items.value_or(std::vector<std::shared_ptr<BaseItemDto>>{}));
                         }));
}

} // namespace quro
