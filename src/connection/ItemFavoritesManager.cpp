/*
 * Turns a server id into an ApiClient through a replaceable, process-wide lookup guarded by a
 * mutex. It then issues the item fetch or favourite change and reduces each reply to one Boolean
 * for the caller.
 */
#include "connection/ItemFavoritesManager.h"

#include "connection/ConnectionManager.h"
#include "platform/NoDestructor.h"
#include "platform/NotificationCenter.h"

#include <mutex>

namespace quro {

namespace {

std::mutex& lookupMutex() {
    static std::mutex mutex;
    return mutex;
}

ItemFavoritesManager::ApiClientLookup& installedLookup() {
    static platform::NoDestructor<ItemFavoritesManager::ApiClientLookup> lookup;
    return *lookup;
}

} // namespace

void ItemFavoritesManager::setApiClientLookup(ApiClientLookup lookup) {
    std::lock_guard lock(lookupMutex());
    installedLookup() = std::move(lookup);
}

std::shared_ptr<ApiClient> ItemFavoritesManager::apiClient(const std::string& serverId) {
    // The lookup is copied under the lock and called outside it. A slow lookup then blocks no
    // other caller, and a lookup that calls setApiClientLookup cannot deadlock.
    ApiClientLookup lookup;
    {
        std::lock_guard lock(lookupMutex());
        lookup = installedLookup();
    }
    return lookup ? lookup(serverId) : ConnectionManager::sharedInstance().apiClient(serverId);
}

void ItemFavoritesManager::isItemFavoriteWithServerId(const std::string& serverId, const std::string& itemId,
                                                      Completion completion) {
    auto client = apiClient(serverId);
    if (!client) {
        completion(false);
        return;
    }
    client->getItem(client->userId(), itemId, json::DecodingOptions{},
                    ApiClient::ItemCompletion([completion = std::move(completion)](std::shared_ptr<BaseItemDto> item) {
                        // A missing item, missing user data or an absent flag all count as not a
                        // favourite.
                        completion(item && item->UserData && item->UserData->IsFavorite.value_or(false));
                    }));
}

void ItemFavoritesManager::setItemFavoriteWithServerId(const std::string& serverId, const std::string& itemId, bool isFavorite,
                                                       Completion completion) {
    auto client = apiClient(serverId);
    if (!client) {
        completion(false);
        return;
    }
    client->favoriteItem(itemId, isFavorite, [completion = std::move(completion)](std::shared_ptr<UserItemDataDto> userData) {
        if (!userData) {
            completion(false);
            return;
        }
        // Posted before the completion is called. A reply without user data posts nothing.
        platform::NotificationCenter::defaultCenter().post(platform::Notification(std::string(itemFavoritesDidChange)));
        completion(userData->IsFavorite.value_or(false));
    });
}

} // namespace quro
