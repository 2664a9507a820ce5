// One additional file of a sync job item (a picture, a subtitle file, ...).
#pragma once

#include "QuroKitModel/ImageType.h"
#include "QuroKitModel/ItemFileType.h"
#include "platform/Json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quro {

struct ItemFileInfo {
    ItemFileType Type;
    std::string Name;
    std::optional<std::string> Path = std::nullopt;
    std::optional<quro::ImageType> ImageType = std::nullopt;
    std::int64_t Index;

    /// `Type`, `Name` and `Index` are required; `Path` and `ImageType` are none when missing or
    /// null. Any value of another kind fails.
    static ItemFileInfo decode(const json::Decoder& decoder);

    bool operator==(const ItemFileInfo&) const = default;
};

} // namespace quro
