// The kind of an additional file of a sync job item.
#pragma once

#include "QuroKitModel/RawStringEnum.h"

#include <array>
#include <string_view>

namespace quro {

enum class ItemFileType { Media, Image, Subtitles };

/// JSON: exactly "Media", "Image" or "Subtitles" (case counts); any other text fails.
template <> struct RawStrings<ItemFileType> {
    static constexpr std::string_view typeName = "ItemFileType";
    static constexpr std::array<std::string_view, 3> names = {"Media", "Image", "Subtitles"};
    static constexpr std::array<std::string_view, 3> rawValues = {"Media", "Image", "Subtitles"};
};

} // namespace quro
