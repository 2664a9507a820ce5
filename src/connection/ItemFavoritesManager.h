// Reads and sets a library item's favourite flag on the item's server.
#pragma once

#include "connection/ApiClient.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quro {

/// Keeps no state; its operations may start on any thread. Each completion is called exactly once
/// with one Boolean, on the API client's reply thread (the shared session's queue), or at once on
/// the caller's thread when the server is unknown or no URL can be built. A false answer does not
/// tell a failed request from a removed favourite; only the notification does.
class ItemFavoritesManager {
public:
    /// Posted on the default center, with no object, after the server accepted a change.
    static constexpr std::string_view itemFavoritesDidChange = "itemFavoritesDidChange";

    using Completion = std::function<void(bool isFavorite)>;
    using ApiClientLookup = std::function<std::shared_ptr<ApiClient>(const std::string& serverId)>;

    /// How a server id is turned into its client. Process-wide; nullptr restores the default, the
    /// shared connection manager's table.
    static void setApiClientLookup(ApiClientLookup lookup);

    /// True when the item, fetched for the client's user, has user data saying it is a favourite;
    /// false for an unknown server (no request) and for every failure.
    static void isItemFavoriteWithServerId(const std::string& serverId, const std::string& itemId, Completion completion);

    /// Adds the item to the user's favourites or removes it; on a reply carrying user data posts
    /// `itemFavoritesDidChange` and completes with its flag (absent counts as false). Unknown
    /// server or failed request: false and no notification.
    static void setItemFavoriteWithServerId(const std::string& serverId, const std::string& itemId, bool isFavorite,
                                            Completion completion);

private:
    static std::shared_ptr<ApiClient> apiClient(const std::string& serverId);
};

} // namespace quro
