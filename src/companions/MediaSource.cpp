/*
 * Turns library questions of the car screen and voice assistant into item queries of a signed-in
 * server client, and hands the answers back as plain lists, counted lists or lists with an error.
 * Operations that take a server id resolve a client through signedInClient, build a Query
 * dictionary and wrap the completion so a missing answer becomes an empty list. Shared shaping
 * lives in getMusicItems (default limit and item type) and randomItemsQuery. search sends three
 * requests whose answers a shared SearchAnswers gathers under a mutex and releases once, after the
 * third. imageUrl is static and does not touch the connection manager.
 */
#include "companions/MediaSource.h"

#include <mutex>
#include <utility>

namespace quro {

namespace {

using Items = MediaSource::Items;

/// The counted answer of a client as a plain list: a missing answer is an empty library.
ApiClient::CountedItemsCompletion asList(MediaSource::ListCompletion completion) {
    // The count argument is dropped, and a failed request arriving as none becomes Items{}, so the
    // caller cannot tell a failure from an empty library.
    return [completion = std::move(completion)](std::optional<Items> items, std::int64_t) {
        completion(items ? std::move(*items) : Items{});
    };
}

/// Sets `key` to `value`, or removes it when there is no value.
void setOrRemove(MediaSource::Query& query, const std::string& key, const std::optional<std::string>& value) {
    // Stops a caller's key from going out unchanged: e.g. getItems with type genres and no parent
    // erases any GenreIds the caller passed instead of sending it.
    if (value)
        query[key] = *value;
    else
        query.erase(key);
}

/// The answers of one search. A part can fail at once on the caller's thread while another
/// answers on the reply queue, so each answer is taken under the lock.
class SearchAnswers {
public:
    // The number of requests search sends (items, albums, artists); the completion fires only when
    // answered_ reaches it.
    static constexpr int parts = 3;

    // The completion is called exactly once, from whichever add call is the third.
    explicit SearchAnswers(MediaSource::CheckedCompletion completion)
        : completion_(std::move(completion)) {}

    /// One part's answer, of which the first `limit` items are kept.
    void add(std::optional<Items> items, std::optional<MessageError> error, std::size_t limit) {
        // The results are moved out under the lock and the completion is called outside it, so the
        // caller's code never runs while mutex_ is held.
        Items done;
        bool anyAnswered = false;
        std::optional<MessageError> failure;
        {
            std::lock_guard lock(mutex_);
            if (items) {
                anyAnswered_ = true;
                // Cuts a part that sent more than it asked for: e.g. with limit 1 for artists and
                // three artists returned, only the first is kept.
                if (items->size() > limit)
                    items->resize(limit);
                // Appended in arrival order, so the final order depends on which request answered
                // first, not on the order they were sent.
                result_.insert(result_.end(), std::make_move_iterator(items->begin()),
                               std::make_move_iterator(items->end()));
            } else if (!failure_ || (error && error->isNoAnswer() && !failure_->isNoAnswer())) {
                // The first failure is kept, except that a no-answer error replaces a stored one
                // that is not no-answer. For example, if albums fail with a server error and then
                // artists get no answer, the no-answer error wins. A failure without an error gets
                // a generic message.
                failure_ = error ? std::move(error) : MessageError("The search failed");
            }
            // Every call counts, success or failure; the first two calls return here and only the
            // third delivers.
            if (++answered_ < parts)
                return;
            done = std::move(result_);
            anyAnswered = anyAnswered_;
            failure = std::move(failure_);
        }
        // Failure is reported only when none of the three parts brought items; one success with
        // zero items still yields an empty list and no error.
        if (!anyAnswered) {
            completion_(std::nullopt, std::move(failure));
            return;
        }
        completion_(std::move(done), std::nullopt);
    }

private:
    // Guards the gathered state below; completion_ is only read after the third answer.
    std::mutex mutex_;
    Items result_;
    int answered_ = 0;
    bool anyAnswered_ = false;
    std::optional<MessageError> failure_;
    MediaSource::CheckedCompletion completion_;
};

// Adapts the checked form to the counted one by dropping the error. A failure becomes none and 0;
// otherwise the count is the number of items delivered, e.g. 16 items, 10 albums and 1 artist give
// 27.
MediaSource::CheckedCompletion countedFromChecked(MediaSource::CountedCompletion completion) {
    return [completion = std::move(completion)](std::optional<Items> items, std::optional<MessageError>) {
        if (!items) {
            completion(std::nullopt, 0);
            return;
        }
        const auto count = static_cast<std::int64_t>(items->size());
        completion(std::move(items), count);
    };
}

// Shared by both getRandomItems overloads, so the counted and checked forms send the same query.
MediaSource::Query randomItemsQuery(const std::string& itemTypes) {
    return {{"IncludeItemTypes", itemTypes},
            {"IncludeMedia", "true"},
            {"IncludeArtists", "false"},
            {"Recursive", "true"},
            {"EnableTotalRecordCount", "false"},
            {"Limit", "50"},
            {"SortBy", "Random"}};
}

} // namespace

MediaSource::MediaSource(std::shared_ptr<ConnectionManager> connectionManager)
    : connectionManager_(std::move(connectionManager)) {}

ConnectionManager& MediaSource::connectionManager() const {
    // A null manager, from the default constructor or a null argument, falls back to the
    // process-wide instance on each call; nothing is cached.
    return connectionManager_ ? *connectionManager_ : ConnectionManager::sharedInstance();
}

std::shared_ptr<ApiClient> MediaSource::signedInClient(const std::string& serverId) const {
    auto client = apiClient(serverId);
    // A client without a token is treated like an unknown server, so callers complete with an
    // empty list and send nothing.
    if (!client || !client->accessToken())
        return nullptr;
    return client;
}

std::vector<std::shared_ptr<ApiClient>> MediaSource::apiClients() const {
    // Clients missing a server address get reconnect() started, but the list is returned at once
    // with those clients still in it.
    auto clients = sortApiClientsByLastAccess(connectionManager().allApiClients());
    for (const auto& client : clients)
        if (!client->serverAddress())
            client->reconnect();
    return clients;
}

std::shared_ptr<ApiClient> MediaSource::apiClient(const std::string& serverId) const {
    return connectionManager().apiClient(serverId);
}

void MediaSource::getLibraryViews(const std::string& serverId, ListCompletion completion) const {
    auto client = signedInClient(serverId);
    if (!client) {
        completion({});
        return;
    }
    // The closure captures the client, keeping it alive until the reconnect answers; a reconnect
    // error ends with an empty list and the views are never asked for.
    client->tryReconnect(nullptr, [client, completion = std::move(completion)](
                                      std::optional<std::string>, std::optional<MessageError> error) {
        if (error) {
            completion({});
            return;
        }
        // An empty query asks for all of the user's views; a missing answer becomes an empty list.
        client->getUserViews(client->userId(), {},
                             ApiClient::ItemListCompletion([completion](std::optional<Items> views) {
                                 completion(views ? std::move(*views) : Items{});
                             }));
    });
}

void MediaSource::getItems(const std::string& serverId, const std::optional<std::string>& parentId,
                           LibrarySubsectionType type, const Query& query, ListCompletion completion) const {
    auto client = signedInClient(serverId);
    if (!client) {
        completion({});
        return;
    }
    // Shaping works on a copy, so the caller's query is untouched; keys set below overwrite the
    // caller's values.
    Query shaped = query;
    // For example, type genres with parent "g1" and caller query {Limit=10} sends Limit=10,
    // GenreIds=g1, IncludeItemTypes=MusicAlbum, Recursive=true, SortBy=SortName and
    // ExcludeItemTypes.
    switch (type) {
    case LibrarySubsectionType::albums:
        shaped["IncludeItemTypes"] = "MusicAlbum";
        shaped["SortBy"] = "SortName";
        setOrRemove(shaped, "ParentId", parentId);
        break;
    case LibrarySubsectionType::albumArtist:
    case LibrarySubsectionType::artist:
        setOrRemove(shaped, "AlbumArtistIds", parentId);
        shaped["IncludeItemTypes"] = "MusicAlbum";
        shaped["Recursive"] = "true";
        break;
    case LibrarySubsectionType::composers:
    case LibrarySubsectionType::playlist:
    case LibrarySubsectionType::folders:
        setOrRemove(shaped, "ParentId", parentId);
        break;
    case LibrarySubsectionType::genres:
        setOrRemove(shaped, "GenreIds", parentId);
        shaped["IncludeItemTypes"] = "MusicAlbum";
        shaped["Recursive"] = "true";
        shaped["SortBy"] = "SortName";
        break;
    case LibrarySubsectionType::songs:
        shaped["IncludeItemTypes"] = "Audio";
        shaped["SortBy"] = "SortName";
        setOrRemove(shaped, "ParentId", parentId);
        break;
    case LibrarySubsectionType::tags:
        setOrRemove(shaped, "TagIds", parentId);
        shaped["Recursive"] = "true";
        shaped["SortBy"] = "SortName";
        break;
    }
    // A playlist without a chosen sort is listed in the order its owner gave it.
    if (!shaped.contains("SortBy") && type != LibrarySubsectionType::playlist)
        shaped["SortBy"] = defaultSortBy;
    // Set after the caller's keys, so any ExcludeItemTypes the caller passed is replaced.
    shaped["ExcludeItemTypes"] = excludedItemTypes;
    // asList drops the count and turns a failure into an empty list.
    client->getItems(client->userId(), shaped, asList(std::move(completion)));
}

void MediaSource::getAlbumArtists(const std::string& serverId, const std::string& parentId,
                                  ListCompletion completion) const {
    getArtistsOfType(serverId, parentId, "AlbumArtist", std::move(completion));
}

void MediaSource::getArtists(const std::string& serverId, const std::string& parentId,
                             ListCompletion completion) const {
    getArtistsOfType(serverId, parentId, "Artist,AlbumArtist", std::move(completion));
}

void MediaSource::getComposers(const std::string& serverId, const std::string& parentId,
                               ListCompletion completion) const {
    getArtistsOfType(serverId, parentId, "Composer", std::move(completion));
}

// The shared body of the three artist lists; only ArtistType differs. ParentId is always sent,
// even when it is empty.
void MediaSource::getArtistsOfType(const std::string& serverId, const std::string& parentId,
                                   const std::string& artistType, ListCompletion completion) const {
    auto client = signedInClient(serverId);
    if (!client) {
        completion({});
        return;
    }
    const Query query = {
        {"SortBy", "SortName"}, {"Recursive", "true"}, {"ArtistType", artistType}, {"ParentId", parentId}};
    client->getArtistItems(query, asList(std::move(completion)));
}

void MediaSource::getPlaylists(const std::string& serverId, const std::string& parentId,
                               ListCompletion completion) const {
    getTypedItems(serverId, parentId, "Playlist", std::move(completion));
}

void MediaSource::getGenres(const std::string& serverId, const std::string& parentId,
                            ListCompletion completion) const {
    auto client = signedInClient(serverId);
    if (!client) {
        completion({});
        return;
    }
    Query query = {{"SortBy", "SortName"},
                   {"Recursive", "true"},
                   {"IncludeItemTypes", "MusicAlbum"},
                   {"ParentId", parentId}};
    client->getGenres(std::move(query), asList(std::move(completion)));
}

void MediaSource::getTags(const std::string& serverId, const std::string& parentId,
                          ListCompletion completion) const {
    getTypedItems(serverId, parentId, "Tag", std::move(completion));
}

// Limit=50 and IncludeItemTypes are set before getMusicItems, whose try_emplace then leaves them,
// so these lists get 50 items rather than 24.
void MediaSource::getTypedItems(const std::string& serverId, const std::string& parentId,
                                const std::string& itemType, ListCompletion completion) const {
    Query query = {{"SortBy", "SortName"},
                   {"Recursive", "true"},
                   {"IncludeItemTypes", itemType},
                   {"ParentId", parentId},
                   {"Limit", "50"}};
    getMusicItems(serverId, std::move(query), parentId, std::move(completion));
}

void MediaSource::getMusicItems(const std::string& serverId, Query query,
                                const std::optional<std::string>& parentId, ListCompletion completion) const {
    auto client = signedInClient(serverId);
    if (!client) {
        completion({});
        return;
    }
    // try_emplace only adds missing keys, so a caller's Limit or IncludeItemTypes stays, while a
    // given parentId always overwrites ParentId.
    query.try_emplace("Limit", "24");
    if (parentId)
        query["ParentId"] = *parentId;
    query.try_emplace("IncludeItemTypes", "Audio");
    client->getItems(client->userId(), query, asList(std::move(completion)));
}

void MediaSource::getRandomItems(const std::shared_ptr<ApiClient>& client, const std::string& itemTypes,
                                 CountedCompletion completion) const {
    // Without a client the counted answer is none and 0, given at once on the caller's thread.
    if (!client) {
        completion(std::nullopt, 0);
        return;
    }
    // The completion goes to the client unchanged, so the count and any failure are the client's
    // own.
    client->getItems(client->userId(), randomItemsQuery(itemTypes), std::move(completion));
}

void MediaSource::getRandomItems(const std::shared_ptr<ApiClient>& client, const std::string& itemTypes,
                                 CheckedCompletion completion) const {
    if (!client) {
        // Unlike the counted form, this failure carries a reason.
        completion(std::nullopt, MessageError("No server"));
        return;
    }
    client->getItems(client->userId(), randomItemsQuery(itemTypes),
                     ApiClient::ResponseCompletion<GetItemsResponse>(
                         [completion = std::move(completion)](std::optional<GetItemsResponse> response,
                                                              std::optional<MessageError> error) {
                             // Only the response's Items are passed on; any count in the response
                             // is dropped.
                             if (response)
                                 completion(std::move(response->Items), std::nullopt);
                             else
                                 completion(std::nullopt, std::move(error));
                         }));
}

void MediaSource::getLatestMusic(const std::string& serverId, ListCompletion completion) const {
    auto client = signedInClient(serverId);
    if (!client) {
        completion({});
        return;
    }
    // Latest items come from their own client call; a missing answer becomes an empty list.
    const Query query = {{"IncludeItemTypes", "Audio,MusicAlbum"}, {"Limit", "24"}};
    client->getLatestItems(
        client->userId(), query,
        ApiClient::ItemListCompletion([completion = std::move(completion)](std::optional<Items> items) {
            completion(items ? std::move(*items) : Items{});
        }));
}

void MediaSource::getRecentlyPlayed(const std::string& serverId, ListCompletion completion) const {
    // Both played lists go through getMusicItems without a parent, so they get Limit=24 and
    // IncludeItemTypes=Audio.
    getPlayedItems(serverId,
                   {{"SortBy", "DatePlayed"},
                    {"SortOrder", "Descending"},
                    {"Filters", "IsPlayed"},
                    {"Recursive", "true"}},
                   std::move(completion));
}

void MediaSource::getFrequentlyPlayed(const std::string& serverId, ListCompletion completion) const {
    getPlayedItems(serverId,
                   {{"SortBy", "PlayCount"},
                    {"SortOrder", "Descending"},
                    {"Filters", "IsPlayed"},
                    {"Recursive", "true"}},
                   std::move(completion));
}

void MediaSource::getPlayedItems(const std::string& serverId, Query query, ListCompletion completion) const {
    getMusicItems(serverId, std::move(query), std::nullopt, std::move(completion));
}

void MediaSource::getFavoriteArtists(const std::string& serverId, ListCompletion completion) const {
    auto client = signedInClient(serverId);
    if (!client) {
        completion({});
        return;
    }
    Query query = {{"SortBy", "SortName"},
                   {"SortOrder", "Ascending"},
                   {"Filters", "IsFavorite"},
                   {"Recursive", "true"},
                   {"IncludeMedia", "false"},
                   {"IncludeArtists", "true"},
                   {"EnableTotalRecordCount", "false"}};
    // UserId is added only when the client has a user id; otherwise the query goes without it.
    if (auto user = client->userId())
        query["UserId"] = *user;
    client->getArtistItems(query, asList(std::move(completion)));
}

void MediaSource::getFavoriteSongs(const std::string& serverId, ListCompletion completion) const {
    getFavoriteItems(serverId, "Audio", std::move(completion));
}

void MediaSource::getFavoriteAlbums(const std::string& serverId, ListCompletion completion) const {
    getFavoriteItems(serverId, "MusicAlbum", std::move(completion));
}

void MediaSource::getFavoriteItems(const std::string& serverId, const std::string& itemType,
                                   ListCompletion completion) const {
    // With SortBy=Random, repeated calls can return a different 24 favourites when there are more
    // than 24.
    getMusicItems(serverId,
                  {{"SortBy", "Random"},
                   {"Filters", "IsFavorite"},
                   {"Recursive", "true"},
                   {"IncludeItemTypes", itemType}},
                  std::nullopt, std::move(completion));
}

// Delegates to the checked form through countedFromChecked, so the reason for a failure is lost.
void MediaSource::search(const std::shared_ptr<ApiClient>& client,
                         const std::optional<std::string>& searchText, CountedCompletion completion) const {
    search(client, searchText, countedFromChecked(std::move(completion)));
}

void MediaSource::search(const std::shared_ptr<ApiClient>& client, const std::optional<std::string>& searchText,
                         CheckedCompletion completion) const {
    // A missing text or a missing client stops the search before anything is sent; a present but
    // empty text is still sent.
    if (!searchText || !client) {
        completion(std::nullopt, MessageError("Nothing to search for"));
        return;
    }
    // Each of the three completions holds the collector, so it lives until the last answer
    // arrives, on whatever thread that is.
    auto answers = std::make_shared<SearchAnswers>(std::move(completion));
    // Builds one request's completion: a failed response passes none and its error, a success
    // passes its Items, both with that part's limit.
    const auto part = [answers](std::size_t limit) {
        return ApiClient::ResponseCompletion<GetItemsResponse>(
            [answers, limit](std::optional<GetItemsResponse> response, std::optional<MessageError> error) {
                answers->add(response ? std::optional(std::move(response->Items)) : std::nullopt, std::move(error),
                             limit);
            });
    };
    // Keys every part shares; insert on the copies below adds the part's own keys next to these.
    const Query common = {
        {"SearchTerm", *searchText}, {"Recursive", "true"}, {"EnableTotalRecordCount", "false"}};

    Query items = common;
    items.insert({{"IncludeItemTypes", defaultSearchTypes}, {"IncludeMedia", "true"}, {"Limit", "16"}});
    Query albums = common;
    albums.insert({{"IncludeItemTypes", "MusicAlbum"},
                   {"IncludeMedia", "true"},
                   {"IncludeArtists", "false"},
                   {"Limit", "16"}});
    Query artists = common;
    artists.insert({{"IncludeMedia", "false"}, {"IncludeArtists", "true"}, {"Limit", "1"}});

    // The three requests are sent back to back without waiting, and each limit given to part
    // matches that query's Limit, so a server that ignores Limit is still cut.
    client->getItems(client->userId(), items, part(16));
    client->getItems(client->userId(), albums, part(16));
    client->getArtistItems(artists, part(1));
}

std::optional<std::string> MediaSource::imageUrl(const BaseItemDto& item, ApiClient& client) {
    struct Choice {
        std::string itemId;
        ImageType type;
        std::string tag;
    };
    std::optional<Choice> choice;
    // For example, a song with no Primary tag but with AlbumId and AlbumPrimaryImageTag yields a
    // URL for the album's id, not the song's.
    if (auto tag = item.primaryImageTag())
        choice = Choice{item.id(), ImageType::Primary, *tag};
    else if (item.AlbumId && item.AlbumPrimaryImageTag)
        choice = Choice{*item.AlbumId, ImageType::Primary, *item.AlbumPrimaryImageTag};
    else {
        const std::pair<ImageType, std::optional<std::string>> others[] = {
            {ImageType::Thumb, item.thumbImageTag()},
            {ImageType::Logo, item.logoImageTag()},
            {ImageType::Art, item.artImageTag()},
            {ImageType::Banner, item.bannerImageTag()},
        };
        for (const auto& [type, tag] : others)
            if (tag) {
                choice = Choice{item.id(), type, *tag};
                break;
            }
    }
    if (!choice)
        return std::nullopt;

    // MaxWidth caps the image at 400 pixels wide; Tag names the image version chosen above.
    ImageOptions options(choice->type);
    options.MaxWidth = 400;
    options.Tag = choice->tag;
    // Without an access token, api_key is sent empty rather than left out.
    return client.getImageUrl(choice->itemId, options, {{"api_key", client.accessToken().value_or("")}});
}

} // namespace quro
