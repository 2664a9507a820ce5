/*
 * Appends one entry per played item to a JSON array file, building the entry from the intent media
 * item without an artwork function. Under the mutex it reads the whole file, uses an empty array
 * when the file is missing, does not parse or is not an array, appends the entry, drops the oldest
 * entries beyond kMaxEntries and writes the result back atomically.
 */
#include "companions/SuggestionHistory.h"

#include "companions/IntentMediaItem.h"
#include "companions/MediaItemIdentifier.h"
#include "platform/AtomicFile.h"
#include "platform/Date.h"
#include "platform/Log.h"
#include "platform/PrivateFiles.h"

#include <fstream>
#include <sstream>

namespace quro {
namespace {
constexpr std::string_view kCategory = "PlaybackSuggestions";
}

SuggestionHistory::SuggestionHistory(std::filesystem::path file)
    : file_(std::move(file)) {}

void SuggestionHistory::donate(const std::shared_ptr<BaseItemDto>& item) {
    if (!item)
        return;
    // No artwork function: the entry must not hold the token-bearing artwork URL.
    const auto media = makeIntentMediaItem(*item, nullptr);
    // date is seconds since 1970 by the current clock; title and artist are added only when
    // present.
    json::Value entry{{"identifier", media.identifier},
                      {"type", std::string(intentMediaItemTypeName(media.type))},
                      {"date", platform::Date::now().secondsSince1970()}};
    if (media.title)
        entry["title"] = *media.title;
    if (media.artist)
        entry["artist"] = *media.artist;

    std::lock_guard lock(mutex_);
    json::Value history = json::Value::array();
    // A missing or unopenable file simply leaves history as an empty array.
    if (std::ifstream in{file_, std::ios::binary}) {
        std::stringstream text;
        text << in.rdbuf();
        try {
            history = json::parse(text.str());
        } catch (const json::DecodingError&) {
            log("Starting a new suggestion history: the old one does not read", kCategory);
        }
        // Parsed JSON that is not an array, an object for example, is replaced too, and its
        // contents are lost.
        if (!history.is_array())
            history = json::Value::array();
    }
    history.push_back(std::move(entry));
    // Oldest first: with 200 entries stored, the new one makes 201 and the first entry is erased.
    while (history.size() > kMaxEntries)
        history.erase(history.begin());
    std::error_code error;
    // A folder-creation error is not checked here; a failed write reports its own error below.
    platform::createPrivateFolders(file_.parent_path(), error);
    try {
        // A write failure is returned and logged, while a serializing failure is thrown as
        // EncodingError and caught below.
        if (const auto failed = platform::writeFileAtomically(file_, json::serialize(history)))
            log("Cannot write the suggestion history: " + failed.message(), kCategory);
        else
            log("Successfully donated play media request for " + (media.title ? *media.title : item->Id) + ".",
                kCategory);
    } catch (const json::EncodingError& failure) {
        log(std::string("Cannot write the suggestion history: ") + failure.what(), kCategory);
    }
}

} // namespace quro
