// Builders shared by the offline store tests.
#pragma once

#include "QuroKitModel/OfflineDataController.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace quro::testing {

/// The server the stored items of the tests come from.
inline const std::string kServerId = "server-1";

// The file is read from the QURO_TEST_MODEL_FIXTURES directory. A missing file gives an empty
// string rather than an exception.
inline std::string readModelFixture(const std::string& name) {
    std::ifstream file(std::filesystem::path(QURO_TEST_MODEL_FIXTURES) / name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// By default the item is an audio item that is not a folder and has no parent, season or name.
struct ItemSpec {
    std::string id;
    std::optional<std::string> type = "Audio";
    bool isFolder = false;
    std::optional<std::string> parentId = std::nullopt;
    std::optional<std::string> seasonId = std::nullopt;
    std::optional<std::string> name = std::nullopt;
};

// Copies every field of the spec into a fresh item of `serverId`.
inline std::shared_ptr<BaseItemDto> makeItem(const std::string& serverId, const ItemSpec& spec) {
    auto item = std::make_shared<BaseItemDto>();
    item->ServerId = serverId;
    item->Id = spec.id;
    item->Type = spec.type;
    item->IsFolder = spec.isFolder;
    item->ParentId = spec.parentId;
    item->SeasonId = spec.seasonId;
    item->Name = spec.name;
    return item;
}

/// A new LocalItem in the controller's context (not saved), with an item of the same id.
inline std::shared_ptr<LocalItem> addLocalItem(OfflineDataController& controller, const std::string& serverId,
                                               const ItemSpec& spec, SyncJobStatus status = SyncJobStatus::Completed,
                                               std::optional<std::string> localPath = std::nullopt) {
    auto localItem = controller.newLocalItem();
    localItem->setServerId(serverId);
    localItem->setItemId(spec.id);
    localItem->setStatus(status);
    // Without an explicit path, the path is "media/" plus the id, for example "media/a" for id
    // "a". The next line clears it again for a folder, so a folder keeps a path only when one is
    // given.
    localItem->setLocalPath(localPath ? localPath : std::optional<std::string>("media/" + spec.id));
    if (spec.isFolder && !localPath)
        localItem->setLocalPath(std::nullopt);
    localItem->setItem(makeItem(serverId, spec));
    return localItem;
}

} // namespace quro::testing
