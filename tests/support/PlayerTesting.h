// What the native player's tests share: the failure their engine-error handler throws in place of
// ending the process, and a queue's titles for comparing queues.
#pragma once

#include "QuroKitModel/MediaItem.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quro::testing {

struct MpvFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline std::vector<std::string> titles(const std::vector<std::shared_ptr<MediaItem>>& items) {
    std::vector<std::string> result;
    for (const auto& item : items)
        result.push_back(item->title());
    return result;
}

} // namespace quro::testing
