/*
 * Resolves a play-media request into media items. It first finds a primary API client that holds
 * an access token, reloading stored credentials once if needed, and asks it to reconnect. It then
 * returns either the request's own items or the result of a search chosen by media type. Each
 * search wraps the caller's completion in searchResult, which turns an item list or an error into
 * a Resolution; itemsOf adapts a GetItemsResponse to that form. handlePlayMedia only inspects item
 * types to decide where playback continues.
 */
#include "companions/PlayMediaIntentHandler.h"

#include "companions/MediaItemIdentifier.h"
#include "connection/ConnectionManager.h"
#include "connection/KeychainHelper.h"
#include "connection/NativeCredentialsManager.h"

namespace quro {
namespace {

using Resolution = PlayMediaIntentHandler::Resolution;
using Status = PlayMediaIntentHandler::ResolutionStatus;

/// Items, albums and one artist.
constexpr std::size_t kSearchLimit = 16 + 16 + 1;

// One result shared by every dead end (no search, no name, no match, only null items), with empty
// items and an empty reason.
Resolution unsupported() { return {Status::unsupported, {}, {}}; }

/// `limit`: the most items asked for; a server may send more.
MediaSource::CheckedCompletion searchResult(PlayMediaIntentHandler::ResolveCompletion completion, std::size_t limit) {
    // The completion is moved into the closure, so only the returned function may call it. For
    // example, with limit 16 and a server sending 20 items, the first 16 non-null ones become the
    // resolution.
    return [completion = std::move(completion), limit](std::optional<std::vector<std::shared_ptr<BaseItemDto>>> items,
                                                       std::optional<MessageError> error) {
        if (!items) {
            // No list: an absent error or a no-answer error maps to noAnswer, and any other error
            // becomes badAnswer with its description as the reason.
            if (!error || error->isNoAnswer())
                completion({Status::noAnswer, {}, {}});
            else
                completion({Status::badAnswer, {}, error->errorDescription()});
            return;
        }
        // An empty list is a valid answer with no match, so it is reported as unsupported rather
        // than as an empty success.
        if (items->empty()) {
            completion(unsupported());
            return;
        }
        Resolution resolution{Status::success, {}, {}};
        // Null entries are skipped and do not count toward the limit, so a list of only nulls ends
        // up empty and is reported as unsupported below.
        for (const auto& item : *items)
            if (item && resolution.items.size() < limit)
                resolution.items.push_back({mediaItemIdentifier(*item), mediaKindOf(*item), item->Name});
        completion(resolution.items.empty() ? unsupported() : std::move(resolution));
    };
}

/// A search request's answer handed on as items or why there are none.
ApiClient::ResponseCompletion<GetItemsResponse> itemsOf(MediaSource::CheckedCompletion completion) {
    // Adapts a GetItemsResponse callback to the item-list form searchResult expects. A response
    // hands on its Items with no error; no response hands on the error alone.
    return [completion = std::move(completion)](std::optional<GetItemsResponse> response,
                                                 std::optional<MessageError> error) {
        if (response)
            completion(std::move(response->Items), std::nullopt);
        else
            completion(std::nullopt, std::move(error));
    };
}

} // namespace

// The same pointer, null included, goes to mediaSource_; a null manager is resolved to the shared
// instance only in connections().
PlayMediaIntentHandler::PlayMediaIntentHandler(std::shared_ptr<ConnectionManager> connectionManager)
    : connectionManager_(connectionManager)
    , mediaSource_(connectionManager) {}

ConnectionManager& PlayMediaIntentHandler::connections() const {
    // Looked up on every call rather than cached, so a null manager always means the current
    // shared instance.
    return connectionManager_ ? *connectionManager_ : ConnectionManager::sharedInstance();
}

std::shared_ptr<ApiClient> PlayMediaIntentHandler::signedInPrimaryClient() const {
    // A client counts as signed in only when it exists and its accessToken() tests true.
    const auto signedIn = [](const std::shared_ptr<ApiClient>& client) {
        return client && client->accessToken();
    };
    auto client = connections().primaryApiClient();
    if (signedIn(client))
        return client;
    // Reached only when the primary client lacks a token. Stored keychain credentials are fed to
    // the credentials manager and the primary client is fetched again; without stored credentials
    // the second lookup sees the same manager state.
    if (const auto stored = KeychainHelper::getValueForKey(NativeCredentialsManager::credentialsKey))
        connections().credentialsManager()->updateConnectionManager(*stored);
    client = connections().primaryApiClient();
    return signedIn(client) ? client : nullptr;
}

void PlayMediaIntentHandler::resolveMediaItems(const PlayMediaIntent& intent, ResolveCompletion completion) const {
    const auto client = signedInPrimaryClient();
    // Without a signed-in client the answer is loginRequired at once, before any network call.
    if (!client) {
        completion({Status::loginRequired, {}, {}});
        return;
    }
    // The reconnect must give an address and no error before anything is returned. So even a
    // request that already names its items reports noAnswer when the server cannot be reached.
    client->tryReconnect(nullptr, [this, client, intent, completion = std::move(completion)](
                                      std::optional<std::string> address, std::optional<MessageError> error) {
        if (!address || error) {
            completion({Status::noAnswer, {}, {}});
            return;
        }
        // Named items are returned unchanged and take precedence over any mediaSearch the request
        // also carries.
        if (!intent.mediaItems.empty()) {
            completion({Status::success, intent.mediaItems, {}});
            return;
        }
        search(client, intent.mediaSearch, completion);
    });
}

void PlayMediaIntentHandler::search(const std::shared_ptr<ApiClient>& client, const std::optional<MediaSearch>& search,
                                    ResolveCompletion completion) const {
    // A request with neither items nor a search has nothing to resolve.
    if (!search) {
        completion(unsupported());
        return;
    }
    // Reports unsupported itself when the name is missing, so each case only has to return.
    // completion is captured by reference and is moved into a request only after this check
    // passes.
    const auto needName = [&](const std::optional<std::string>& name) {
        if (!name)
            completion(unsupported());
        return name.has_value();
    };
    // The user id scopes the getItems calls; the artist lookup does not take it.
    const auto user = client->serverInfo().UserId;
    switch (search->mediaType) {
    case MediaKind::unknown:
        // Unknown type: the media source's combined search by name, kept to kSearchLimit (16 items
        // + 16 albums + 1 artist = 33).
        if (needName(search->mediaName))
            mediaSource_.search(client, search->mediaName, searchResult(std::move(completion), kSearchLimit));
        return;
    // Each typed case sends a Limit matching the number given to searchResult, which trims
    // whatever surplus the server still sends.
    case MediaKind::song:
        if (needName(search->mediaName))
            client->getItems(user,
                             {{"SearchTerm", *search->mediaName}, {"IncludeItemTypes", "Audio"}, {"IncludeMedia", "true"},
                              {"Recursive", "true"}, {"EnableTotalRecordCount", "false"}, {"Limit", "16"}},
                             itemsOf(searchResult(std::move(completion), 16)));
        return;
    case MediaKind::album: {
        // The album name wins over the general media name; the case falls back to unsupported only
        // when both are absent.
        const auto name = search->albumName ? search->albumName : search->mediaName;
        if (needName(name))
            client->getItems(user,
                             {{"SearchTerm", *name}, {"IncludeItemTypes", "MusicAlbum"}, {"IncludeMedia", "true"},
                              {"IncludeArtists", "false"}, {"Recursive", "true"}, {"EnableTotalRecordCount", "false"},
                              {"Limit", "16"}},
                             itemsOf(searchResult(std::move(completion), 16)));
        return;
    }
    case MediaKind::artist: {
        // Same fallback as albums: artistName first, then mediaName; only one artist is asked for
        // and kept.
        const auto name = search->artistName ? search->artistName : search->mediaName;
        if (needName(name))
            client->getArtistItems({{"SearchTerm", *name}, {"IncludeMedia", "false"}, {"IncludeArtists", "true"},
                                    {"Recursive", "true"}, {"EnableTotalRecordCount", "false"}, {"Limit", "1"}},
                                   itemsOf(searchResult(std::move(completion), 1)));
        return;
    }
    case MediaKind::movie:
        if (needName(search->mediaName))
            client->getItems(user,
                             {{"SearchTerm", *search->mediaName}, {"IncludeItemTypes", "Video,Movie"},
                              {"IncludeMedia", "true"}, {"Recursive", "true"}, {"EnableTotalRecordCount", "false"},
                              {"Limit", "16"}},
                             itemsOf(searchResult(std::move(completion), 16)));
        return;
    // Music needs no name at all: it asks the media source for random audio items, keeping up to
    // 50.
    case MediaKind::music:
        mediaSource_.getRandomItems(client, "Audio", searchResult(std::move(completion), 50));
        return;
    }
    // Reached only for a mediaType outside the listed enumerators, since every case returns.
    completion(unsupported());
}

PlayMediaIntentHandler::Response PlayMediaIntentHandler::handlePlayMedia(const PlayMediaIntent& intent) const {
    // The first movie decides. An empty item list, or one without movies, is handled in the
    // application.
    for (const auto& item : intent.mediaItems)
        if (item.type == MediaKind::movie)
            return Response::continueInApp;
    return Response::handleInApp;
}

} // namespace quro
