// The page's "localDatabase" message: reads of the downloaded items of a server, answered through
// window.ItemRepositoryCallback, and writes (delete, replace, queue an offline playback report)
// answered by nothing.
#pragma once

#include "QuroKitModel/OfflineDataController.h"
#include "interfaces/WebViewMessageDelegate.h"
#include "webhost/ScriptMessage.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quro {

/// Body {"command": text, "args": [texts]}; a command runs only with its own number of arguments:
///
/// | command                 | args                          | answer (ItemRepositoryCallback.)     |
/// |-------------------------|-------------------------------|--------------------------------------|
/// | "getAllLibraryItems"    | serverId                      | getAllLibraryItemsCallback([items])  |
/// | "getLibraryItem"        | serverId, itemId              | getLibraryItemCallback(item or null) |
/// | "getLibarytemTypes"     | serverId                      | getLibarytemTypesCallback([types])   |
/// | "getLibraryItemsByIds"  | serverId, ids as JSON text    | getLibraryItemsByIdsCallback([items])|
/// | "getLibraryItemsByType" | serverId, types as JSON text  | getLibraryItemsByTypeCallback([items])|
/// | "deleteLibraryItem"     | serverId, itemId              | none; saved, then its files go       |
/// | "addUserAction"         | offline action as JSON text   | none; saved at once                  |
/// | "updateLibraryItem"     | serverId, itemId, item JSON   | none; replaces the record, saved     |
///
/// When the store could not be opened, each answer comes after
/// ItemRepositoryCallback.storeUnavailable(why), so that the page can say why nothing is listed.
/// Failures of writes are logged under "OfflineDataControllerBridge" only. A replacement whose
/// new record does not decode changes nothing: the old record stays.
class OfflineDataControllerBridge : public ScriptMessageHandler {
public:
    /// Removes the files of a downloaded item that was just deleted from the store.
    using DeleteLocalFiles = std::function<void(const std::shared_ptr<LocalItem>&)>;

    /// `vc` may be null (then nothing is answered); both must outlive the bridge. Without
    /// `deleteLocalFiles` a deleted item's files stay, and the first deletion logs that removing
    /// files is not available in this build.
    OfflineDataControllerBridge(OfflineDataController& offlineDataController, WebViewMessageDelegate* vc,
                                DeleteLocalFiles deleteLocalFiles = {});

    void userContentController(const ScriptMessage& didReceiveScriptMessage) override;

private:
    using Args = std::vector<std::string>;

    void answer(const std::string& callback, const std::string& json);
    void getLibraryItem(const Args& args);
    void deleteLibraryItem(const Args& args);
    void addUserAction(const Args& args);
    void updateLibraryItem(const Args& args);

    OfflineDataController& offlineDataController_;
    WebViewMessageDelegate* vc_;
    DeleteLocalFiles deleteLocalFiles_;
    bool missingFileRemovalLogged_ = false;
};

} // namespace quro
