/*
 * Routes playback reports for item ids that begin with `localMark` to the offline store; every
 * other id goes to `ApiClient`. A local start is dropped. A local progress moves the stored audio
 * item's resume point. A local stop does the same and then saves a new offline action for the
 * item. The store work runs through the repository's `perform`, using values copied at the time of
 * the call. A local stop's `answered` runs after that work, whether or not the item was found.
 */
#include "connection/ApiClientEx.h"

#include "QuroKitModel/UserItemDataDto.h"
#include "platform/Date.h"

#include <algorithm>

namespace quro {

namespace {

/// The stored library item of a downloaded audio file, or null.
std::shared_ptr<BaseItemDto> storedAudioItem(OfflineDataController& repo, const std::string& serverId,
                                             const std::string& itemId) {
    auto localItem = repo.getLocalItem(serverId, itemId);
    if (!localItem)
        return nullptr;
    auto item = localItem->item();
    // Only audio items count. Another media type, or a local entry without an item, is treated as
    // not stored.
    if (!item || item->MediaType != "Audio")
        return nullptr;
    return item;
}

/// 90 % of a positive run time, rounded down as `runTime * 9 / 10` would be, without its overflow.
std::int64_t ninetyPercentOf(std::int64_t runTime) { return runTime / 10 * 9 + runTime % 10 * 9 / 10; }

/// Moves the item's resume point to `position`, or marks it played from 90 % of its run time on.
void updateUserData(OfflineDataController& repo, BaseItemDto& item, std::optional<Ticks> position) {
    // A report without a position leaves the stored item untouched.
    if (!position)
        return;
    auto userData = item.UserData;
    if (userData) {
        // Handing the same object back unchanged would not be seen as a change of the stored item.
        item.UserData = nullptr;
        repo.saveContext();
    } else {
        userData = std::make_shared<UserItemDataDto>();
    }
    const std::int64_t runTime = item.RunTimeTicks;
    userData->PlaybackPositionTicks = *position;
    // Without a positive run time the percentage stays 0. A position past the end is capped at
    // 100.
    userData->PlayedPercentage =
        runTime > 0 ? std::min(100.0, static_cast<double>(*position) * 100.0 / static_cast<double>(runTime)) : 0.0;
    // The 90 % threshold avoids overflow by splitting the run time. For 25 ticks it is 2*9 +
    // 5*9/10 = 18 + 4 = 22, as 25*9/10 gives. Reaching it marks the item played and resets its
    // position and percentage to 0.
    if (runTime > 0 && *position >= ninetyPercentOf(runTime)) {
        userData->Played = true;
        userData->PlaybackPositionTicks = 0;
        userData->PlayedPercentage = 0.0;
    }
    item.UserData = userData;
    repo.saveContext();
}

std::string storeItemId(const std::string& reportItemId) {
    // Callers check `isLocalItemId` first, so the prefix is known to be present. What remains is
    // the id the store uses.
    return reportItemId.substr(ApiClientEx::localMark.size());
}

} // namespace

ApiClientEx::ApiClientEx(ServerInfo serverInfo, DeviceInfo deviceInfo)
    : ApiClientEx(std::move(serverInfo), std::move(deviceInfo), OfflineDataController::shared()) {}

ApiClientEx::ApiClientEx(ServerInfo serverInfo, DeviceInfo deviceInfo, OfflineDataController& itemRepo)
    : ApiClient(std::move(serverInfo), std::move(deviceInfo))
    , itemRepo_(itemRepo) {}

bool ApiClientEx::isLocalItemId(std::string_view itemId) { return itemId.starts_with(localMark); }

void ApiClientEx::reportPlaybackStart(const PlaybackProgressInfo& info) {
    // A local item's start is neither stored nor sent.
    if (isLocalItemId(info.ItemId))
        return;
    ApiClient::reportPlaybackStart(info);
}

void ApiClientEx::reportPlaybackProgress(const PlaybackProgressInfo& info) {
    if (!isLocalItemId(info.ItemId)) {
        ApiClient::reportPlaybackProgress(info);
        return;
    }
    // The server id and item id are taken now, before the block runs.
    itemRepo_.perform([repo = &itemRepo_, serverId = serverId(), itemId = storeItemId(info.ItemId),
                       position = info.PositionTicks] {
        auto item = storedAudioItem(*repo, serverId, itemId);
        // For an item that cannot resume, the progress is not stored.
        if (item && item->SupportsResume)
            updateUserData(*repo, *item, position);
    });
}

void ApiClientEx::reportPlaybackStopped(const PlaybackStopInfo& info, std::function<void()> answered, ReportTurn turn) {
    if (!isLocalItemId(info.ItemId)) {
        ApiClient::reportPlaybackStopped(info, std::move(answered), turn);
        return;
    }
    itemRepo_.perform([repo = &itemRepo_, serverId = serverId(), userId = userId(),
                       itemId = storeItemId(info.ItemId), position = info.PositionTicks,
                       answered = std::move(answered)] {
        auto item = storedAudioItem(*repo, serverId, itemId);
        // A missing item still runs `answered`, so a caller waiting on the stop is released.
        if (!item) {
            if (answered)
                answered();
            return;
        }
        if (item->SupportsResume)
            updateUserData(*repo, *item, position);
        auto action = repo->newOfflineAction();
        action->setDate(platform::Date::now());
        action->setItemId(itemId);
        // A stop without a position is recorded at 0.
        action->setPositionTicks(static_cast<double>(position.value_or(0)));
        action->setServerId(serverId);
        action->setType(0);
        action->setUserId(userId);
        repo->saveContext();
        if (answered)
            answered();
    });
}

} // namespace quro
