// One picture request: which kind of picture, which one of several, and how the server should size
// and decorate it.
#pragma once

#include "QuroKitModel/ImageType.h"
#include "platform/Json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quro {

/// A plain value. Each field is also the JSON key and the image URL's query key of the same name.
struct ImageOptions {
    quro::ImageType ImageType = quro::ImageType::Primary;
    std::optional<std::int64_t> ImageIndex;
    std::optional<std::int64_t> Width;
    std::optional<std::int64_t> Height;
    std::optional<std::int64_t> MaxWidth;
    std::optional<std::int64_t> MaxHeight;
    std::optional<std::int64_t> Quality;
    std::optional<std::string> Tag;
    std::optional<bool> CropWhitespace;
    std::optional<bool> EnableImageEnhancers;
    std::optional<bool> AddPlayedIndicator;
    std::optional<std::int64_t> PercentPlayed;
    std::optional<std::int64_t> UnPlayedCount;
    std::optional<std::string> BackgroundColor;

    /// The given kind of picture and every other field none.
    explicit ImageOptions(quro::ImageType imageType)
        : ImageType(imageType) {}

    /// The end of the image path after ".../Images/": the type's name, then "/" and the index in
    /// decimal when `ImageIndex` is set (0 included).
    std::string imagePath() const;

    /// Writes each set field other than the type and index into `query` under its own name,
    /// replacing the caller's entry of that name: integers in decimal, booleans "true" or "false"
    /// (false included), texts unchanged. Unset fields leave the caller's entries alone.
    void addQueryItems(std::map<std::string, std::string>& query) const;

    /// `ImageType` is required (a raw number 0 to 11); every other key is read when present and not
    /// null, and a value of another kind fails the record.
    static ImageOptions decode(const json::Decoder& decoder);
    /// `ImageType` always, as its raw number; every other field only when set.
    void encode(json::Encoder& encoder) const;

    bool operator==(const ImageOptions&) const = default;
};

} // namespace quro
