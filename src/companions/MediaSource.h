// The server-backed music library that the car screen and the voice assistant read: each question
// becomes one or more item queries of the server, through the server's API client.
#pragma once

#include "QuroKitModel/BaseItemDto.h"
#include "companions/LibrarySubsectionType.h"
#include "connection/ApiClient.h"
#include "connection/ConnectionManager.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quro {

/// Keeps no state between calls; instances are interchangeable and each user makes its own.
///
/// Operations that take a server id first look the client up in the connection manager's table;
/// an unknown id, or a client without an access token, completes at once on the caller's thread,
/// before the operation returns, with an empty list, and nothing is sent.
///
/// Queries go to the client as a dictionary: the client percent-encodes every name and value (and
/// ids in paths as one segment), so a parent id or search text can add no query item or path part.
///
/// Threads: no lock or queue of its own; call from any thread. A completion runs on the thread of
/// the client's answer (the shared session's queue), at once on the caller's thread when the call
/// fails before sending, or on the main queue after a failed reconnect (`getLibraryViews`).
class MediaSource {
public:
    using Items = std::vector<std::shared_ptr<BaseItemDto>>;
    using Query = ApiClient::Query;
    /// Called exactly once; the list is empty for an unknown server, a missing token or a failed
    /// request, so a failure reads as an empty library.
    using ListCompletion = std::function<void(Items items)>;
    /// The items or none, and a count (none and 0 when there is nothing to ask or the request failed).
    using CountedCompletion = ApiClient::CountedItemsCompletion;
    /// The items, or none with the error (MessageError::isNoAnswer when the server never answered).
    using CheckedCompletion = std::function<void(std::optional<Items> items, std::optional<MessageError> error)>;

    /// The excluded item types every `getItems` query carries.
    static constexpr const char* excludedItemTypes =
        "Movie,Series,Season,Episode,Trailer,Video,Game,Photo,PhotoAlbum,LiveTvProgram,LiveTvChannel,Channel";
    /// The sort of `getItems` when neither the caller nor the subsection chose one.
    static constexpr const char* defaultSortBy = "ParentIndexNumber,IndexNumber,SortName";
    /// "IncludeItemTypes" of the item part of `search`.
    static constexpr const char* defaultSearchTypes = "Audio,Video,Movie";

    /// Reads the process-wide connection manager at each call.
    MediaSource() = default;
    /// Reads `connectionManager` instead (tests, tools); null means the process-wide one.
    explicit MediaSource(std::shared_ptr<ConnectionManager> connectionManager);
    virtual ~MediaSource() = default;

    /// Every client, most recently accessed server first (never accessed: the distant past). Each
    /// client without a server address logs "tryReconnect to server" (category "ApiClient") and
    /// starts reconnecting on the main queue; the list does not wait for that.
    virtual std::vector<std::shared_ptr<ApiClient>> apiClients() const;

    /// The client of `serverId`, or null; no token test and no side effect.
    virtual std::shared_ptr<ApiClient> apiClient(const std::string& serverId) const;

    /// Reconnects (on the main queue), then asks the user's views with an empty query. A reconnect
    /// error gives an empty list on the main queue.
    virtual void getLibraryViews(const std::string& serverId, ListCompletion completion) const;

    /// The user's items below `parentId`, shaped by `type` on a copy of `query`:
    ///
    /// | type | keys set | key removed without a parent |
    /// |---|---|---|
    /// | albums | IncludeItemTypes=MusicAlbum, SortBy=SortName, ParentId | ParentId |
    /// | albumArtist, artist | AlbumArtistIds, IncludeItemTypes=MusicAlbum, Recursive=true | AlbumArtistIds |
    /// | composers, playlist, folders | ParentId | ParentId |
    /// | genres | GenreIds, IncludeItemTypes=MusicAlbum, Recursive=true, SortBy=SortName | GenreIds |
    /// | songs | IncludeItemTypes=Audio, SortBy=SortName, ParentId | ParentId |
    /// | tags | TagIds, Recursive=true, SortBy=SortName | TagIds |
    ///
    /// Set keys replace the caller's; other caller keys pass. Then, when no "SortBy" is present
    /// (an empty one counts as present) and the type is not `playlist`, "SortBy" = `defaultSortBy`
    /// (so a playlist keeps the server's order); "ExcludeItemTypes" = `excludedItemTypes` always.
    virtual void getItems(const std::string& serverId, const std::optional<std::string>& parentId,
                          LibrarySubsectionType type, const Query& query, ListCompletion completion) const;

    /// The artists list with SortBy=SortName, Recursive=true, ParentId and ArtistType "AlbumArtist",
    /// "Artist,AlbumArtist" or "Composer" respectively.
    virtual void getAlbumArtists(const std::string& serverId, const std::string& parentId,
                                 ListCompletion completion) const;
    virtual void getArtists(const std::string& serverId, const std::string& parentId,
                            ListCompletion completion) const;
    virtual void getComposers(const std::string& serverId, const std::string& parentId,
                              ListCompletion completion) const;

    /// The user's items with SortBy=SortName, Recursive=true, ParentId, Limit=50 and
    /// IncludeItemTypes "Playlist" or "Tag" respectively.
    virtual void getPlaylists(const std::string& serverId, const std::string& parentId,
                              ListCompletion completion) const;

    /// The genres list with SortBy=SortName, Recursive=true, IncludeItemTypes=MusicAlbum, ParentId
    /// (the client adds the user).
    virtual void getGenres(const std::string& serverId, const std::string& parentId,
                           ListCompletion completion) const;

    virtual void getTags(const std::string& serverId, const std::string& parentId,
                         ListCompletion completion) const;

    /// 50 random items of `itemTypes` (IncludeMedia=true, IncludeArtists=false, Recursive=true,
    /// EnableTotalRecordCount=false, SortBy=Random); the client's answer passes unchanged. No
    /// token test.
    virtual void getRandomItems(const std::shared_ptr<ApiClient>& client, const std::string& itemTypes,
                                CountedCompletion completion) const;
    /// The same, passing on why it failed.
    void getRandomItems(const std::shared_ptr<ApiClient>& client, const std::string& itemTypes,
                        CheckedCompletion completion) const;

    /// The user's latest items: IncludeItemTypes=Audio,MusicAlbum, Limit=24.
    virtual void getLatestMusic(const std::string& serverId, ListCompletion completion) const;

    /// 24 played songs, most recently played (or most often played) first.
    virtual void getRecentlyPlayed(const std::string& serverId, ListCompletion completion) const;
    virtual void getFrequentlyPlayed(const std::string& serverId, ListCompletion completion) const;

    /// The favourite artists by name (the artists list, with the record's user when it has one).
    virtual void getFavoriteArtists(const std::string& serverId, ListCompletion completion) const;

    /// 24 random favourite songs, or albums.
    virtual void getFavoriteSongs(const std::string& serverId, ListCompletion completion) const;
    virtual void getFavoriteAlbums(const std::string& serverId, ListCompletion completion) const;

    /// Without text: none and 0 at once, nothing sent. Otherwise three queries at once (items of
    /// `defaultSearchTypes` up to 16, albums up to 16, one artist); after the third answer the
    /// completion gets every item that came back, in the order the answers arrived, and their
    /// number; a part that sends more than it was asked for is cut at its limit. A failed part
    /// adds nothing and still counts; all three failing gives none (the server did not answer).
    /// No token test.
    virtual void search(const std::shared_ptr<ApiClient>& client,
                        const std::optional<std::string>& searchText, CountedCompletion completion) const;
    /// The same, passing on why all three parts failed: a part that never answered before one that
    /// answered wrongly (the server may answer next time).
    void search(const std::shared_ptr<ApiClient>& client, const std::optional<std::string>& searchText,
                CheckedCompletion completion) const;

    /// The artwork URL of `item` at most 400 pixels wide, authorised by "api_key" (empty without a
    /// token). The picture is the first present of: the item's Primary tag; the album's Primary tag
    /// (when the item has an album id and that tag, the URL names the album); the item's Thumb,
    /// Logo, Art, Banner tags. None without any, or while the client has no server address.
    static std::optional<std::string> imageUrl(const BaseItemDto& item, ApiClient& client);

private:
    ConnectionManager& connectionManager() const;
    /// The client of `serverId` when it holds an access token, else null.
    std::shared_ptr<ApiClient> signedInClient(const std::string& serverId) const;

    void getArtistsOfType(const std::string& serverId, const std::string& parentId,
                          const std::string& artistType, ListCompletion completion) const;
    void getTypedItems(const std::string& serverId, const std::string& parentId, const std::string& itemType,
                       ListCompletion completion) const;
    void getPlayedItems(const std::string& serverId, Query query, ListCompletion completion) const;
    void getFavoriteItems(const std::string& serverId, const std::string& itemType,
                          ListCompletion completion) const;
    /// Adds Limit=24 and IncludeItemTypes=Audio unless present, and ParentId when given.
    void getMusicItems(const std::string& serverId, Query query, const std::optional<std::string>& parentId,
                       ListCompletion completion) const;

    std::shared_ptr<ConnectionManager> connectionManager_;
};

} // namespace quro
