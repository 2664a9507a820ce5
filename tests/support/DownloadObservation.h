// What a media download test looks at: the ranges the server was asked for, the partial file in
// the data folder's tmp, and the item states the page was sent.
#pragma once

#include "platform/DataRoot.h"
#include "platform/Json.h"

#include "support/FakeQuroServer.h"
#include "support/RecordingPage.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace quro::testing {

/// The "bytes=N-" offsets of the requests for `path`, in order; -1 for a request without one.
inline std::vector<std::int64_t> requestedOffsets(const FakeQuroServer& server, const std::string& path) {
    std::vector<std::int64_t> offsets;
    for (const auto& request : server.requests()) {
        if (request.path != path)
            continue;
        const auto range = request.header("Range");
        offsets.push_back(range && range->starts_with("bytes=") ? std::stoll(range->substr(6)) : -1);
    }
    return offsets;
}

/// The size of the largest file in the data folder's tmp, where partial downloads wait.
inline std::int64_t partialBytes() {
    std::int64_t largest = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(platform::DataRoot::tmp(), error))
        largest = std::max<std::int64_t>(largest, static_cast<std::int64_t>(entry.file_size(error)));
    return largest;
}

/// Each list of item states the page was sent, in order.
inline std::vector<json::Value> itemStateListsSent(const RecordingPage& page) {
    const std::string head = "if(window.LocalSync){window.LocalSync.onItemStates(";
    std::vector<json::Value> lists;
    for (const auto& script : page.scripts())
        if (script.starts_with(head))
            lists.push_back(json::Value::parse(script.substr(head.size(), script.size() - head.size() - 3)));
    return lists;
}

/// The item of the one download in each list the page was sent, in order (null where it is
/// missing from a list).
inline std::vector<json::Value> itemStatesSent(const RecordingPage& page) {
    std::vector<json::Value> states;
    for (const auto& list : itemStateListsSent(page))
        states.push_back(list.empty() ? json::Value() : list.front());
    return states;
}

/// Every state the page was sent for `itemId`, in order.
inline std::vector<json::Value> itemStatesSentFor(const RecordingPage& page, const std::string& itemId) {
    std::vector<json::Value> states;
    for (const auto& list : itemStateListsSent(page))
        for (const auto& item : list)
            if (item.value("itemId", "") == itemId)
                states.push_back(item);
    return states;
}

/// Whether `item`, one of `itemStatesSent`, is in `state`, for `reason` when one is given.
inline bool isItemState(const json::Value& item, const std::string& state, const std::string& reason = {}) {
    return item.is_object() && item.value("state", "") == state && (reason.empty() || item.value("reason", "") == reason);
}

/// Whether any item state the page was sent is `state` (for `reason`, when one is given).
inline bool sawItemState(const RecordingPage& page, const std::string& state, const std::string& reason = {}) {
    const auto states = itemStatesSent(page);
    return std::any_of(states.begin(), states.end(), [&](const json::Value& item) { return isItemState(item, state, reason); });
}

/// Whether the last item state the page was sent is `state` (for `reason`, when one is given).
inline bool lastItemStateIs(const RecordingPage& page, const std::string& state, const std::string& reason = {}) {
    const auto states = itemStatesSent(page);
    return !states.empty() && isItemState(states.back(), state, reason);
}

} // namespace quro::testing
