/*
 * Turns the page's "localDatabase" script messages into calls on the offline data controller and
 * answers through the item-repository callback entry point. The body must be an object with a
 * string "command" and an "args" array holding only strings. The command name and the argument
 * count together choose the branch; anything else is logged. Queries answer with JSON literals
 * from `listJson` or `recordJson`. Writes run inside `performAndWait` with a decoder context; a
 * failed write is logged and gets no answer.
 */
#include "webhost/OfflineDataControllerBridge.h"

#include "platform/Log.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

#include <algorithm>
#include <utility>

namespace quro {
namespace {

constexpr std::string_view kCategory = "OfflineDataControllerBridge";

/// The records as the page reads them; "[]" when one of them cannot be written.
template <class T> std::string listJson(const std::vector<T>& values) {
    // An encode failure on any record turns the whole list into "[]", never a partial list.
    try {
        return jsJsonLiteral(json::encodeValue(values));
    } catch (const std::exception&) {
        return "[]";
    }
}

std::string recordJson(const std::shared_ptr<LocalItem>& record) {
    // A missing record is sent as the literal null.
    if (!record)
        return "null";
    try {
        return jsJsonLiteral(json::encodeValue(record));
    } catch (const std::exception&) {
        return "null";
    }
}

} // namespace

OfflineDataControllerBridge::OfflineDataControllerBridge(OfflineDataController& offlineDataController,
                                                         WebViewMessageDelegate* vc, DeleteLocalFiles deleteLocalFiles)
    : offlineDataController_(offlineDataController)
    , vc_(vc)
    , deleteLocalFiles_(std::move(deleteLocalFiles)) {}

void OfflineDataControllerBridge::userContentController(const ScriptMessage& didReceiveScriptMessage) {
    const auto& body = didReceiveScriptMessage.body;
    // Messages with another name or a non-object body are dropped without a log.
    if (didReceiveScriptMessage.name != "localDatabase" || !body.is_object())
        return;
    const auto command = body.find("command");
    if (command == body.end() || !command->is_string())
        return;
    const auto& name = command->get_ref<const std::string&>();
    const auto args = body.find("args");
    Args texts;
    // An empty array passes this test. For example, args [] gives count 0 and ends in "not found",
    // while args ["a", 1] is logged here and dropped.
    const bool argsAreTexts = args != body.end() && args->is_array() &&
                              std::all_of(args->begin(), args->end(), [](const auto& arg) { return arg.is_string(); });
    if (!argsAreTexts) {
        log("Failed to get args for command " + name, kCategory);
        return;
    }
    for (const auto& arg : *args)
        texts.push_back(arg.get<std::string>());

    auto& store = offlineDataController_;
    const auto count = texts.size();
    // The count guards the indexing that follows. For example, getLibraryItem with one argument is
    // logged as "Command getLibraryItem not found". Command and callback names must match the
    // page's strings exactly as spelled.
    if (name == "getAllLibraryItems" && count == 1) {
        answer("getAllLibraryItemsCallback", listJson(store.getDownloadedItems(texts[0])));
    } else if (name == "getLibraryItem" && count == 2) {
        getLibraryItem(texts);
    } else if (name == "getLibarytemTypes" && count == 1) {
        answer("getLibarytemTypesCallback", listJson(store.getItemTypes(texts[0])));
    } else if ((name == "getLibraryItemsByIds" || name == "getLibraryItemsByType") && count == 2) {
        std::vector<std::string> values;
        try {
            // texts[1] must be a JSON array of strings. If it does not decode, the command returns
            // without an answer, so the page's callback never runs.
            values = json::decode<std::vector<std::string>>(texts[1]);
        } catch (const std::exception&) {
            return;
        }
        if (name == "getLibraryItemsByIds")
            answer("getLibraryItemsByIdsCallback", listJson(store.getLocalItemsByIds(texts[0], values)));
        else
            answer("getLibraryItemsByTypeCallback", listJson(store.getDownloadedItemsByTypes(texts[0], values)));
    } else if (name == "deleteLibraryItem" && count == 2) {
        deleteLibraryItem(texts);
    } else if (name == "addUserAction" && count == 1) {
        addUserAction(texts);
    } else if (name == "updateLibraryItem" && count == 3) {
        updateLibraryItem(texts);
    } else {
        log("Command " + name + " not found", kCategory);
    }
}

void OfflineDataControllerBridge::answer(const std::string& callback, const std::string& json) {
    // With no delegate, nothing is sent, not even the store-unavailable notice.
    if (!vc_)
        return;
    // When the store reports an open failure, the page first gets "storeUnavailable" with the
    // reason, then the normal answer. A script that pageScript cannot build is skipped.
    if (const auto why = offlineDataController_.openFailure())
        if (const auto script = pageScript(pageEntry::itemRepositoryCallback, "storeUnavailable", {jsStringLiteral(*why)}))
            vc_->respondToWebview(*script);
    if (const auto script = pageScript(pageEntry::itemRepositoryCallback, callback, {json}))
        vc_->respondToWebview(*script);
}

void OfflineDataControllerBridge::getLibraryItem(const Args& args) {
    answer("getLibraryItemCallback", recordJson(offlineDataController_.getDownloadedItem(args[0], args[1])));
}

void OfflineDataControllerBridge::deleteLibraryItem(const Args& args) {
    const auto deleted = offlineDataController_.deleteLocalItem(args[0], args[1]);
    // A falsy result means nothing was deleted, so there is no save and no file removal.
    if (!deleted)
        return;
    // Saved before the files go: an unsaved deletion would bring the record back at the next
    // start, and the next pass would download the item again.
    offlineDataController_.saveContext();
    if (deleteLocalFiles_) {
        deleteLocalFiles_(deleted);
    } else if (!missingFileRemovalLogged_) {
        missingFileRemovalLogged_ = true;
        log("Not available in this build: removing the files of downloaded items", kCategory);
    }
}

void OfflineDataControllerBridge::addUserAction(const Args& args) {
    offlineDataController_.performAndWait([&] {
        try {
            auto decoder = offlineDataController_.makeDecoder();
            // The decoded value is not kept. If the decode throws, the save is skipped and the
            // error is logged.
            json::decode<std::shared_ptr<OfflineAction>>(args[0], decoder.options);
            decoder.context->save();
        } catch (const std::exception& error) {
            log("Error saving offline action " + std::string(error.what()), kCategory);
        }
    });
}

void OfflineDataControllerBridge::updateLibraryItem(const Args& args) {
    offlineDataController_.performAndWait([&] {
        try {
            auto decoder = offlineDataController_.makeDecoder();
            auto request = LocalItem::fetchRequest();
            request.predicate = FetchPredicate{FetchCondition::equals("serverId", args[0]),
                                               FetchCondition::equals("itemId", args[1])};
            // These are the stored records matching both serverId and itemId, the ones the new
            // record replaces.
            const auto previous = decoder.context->fetch(request);
            // Decoded before anything is deleted, so that a record that does not decode leaves
            // the old one in place instead of a deletion that any later save would make final.
            json::decode<std::shared_ptr<LocalItem>>(args[2], decoder.options);
            for (const auto& record : previous)
                decoder.context->deleteObject(record);
            decoder.context->save();
        } catch (const std::exception& error) {
            log("Error saving library item " + std::string(error.what()), kCategory);
        }
    });
}

} // namespace quro
