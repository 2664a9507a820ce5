// One camera-roll file to upload, and the element of a server's camera-upload history.
#pragma once

#include "platform/Json.h"

#include <filesystem>
#include <optional>
#include <string>

namespace quro {

struct LocalFileInfo {
    /// The file's own name.
    std::string Name;
    /// The asset's identifier: its path relative to the camera-roll folder (in a server's
    /// history, the base64 form the upload sent).
    std::string Id;
    /// Always "Camera Roll" for local assets.
    std::string Album;
    /// Empty when unknown.
    std::string MimeType;
    /// The file whose bytes are uploaded; none in decoded records. Not coded.
    std::optional<std::filesystem::path> phAssetResource;

    /// Exactly the four keys, each a required string: a missing key, a null or another type fails.
    static LocalFileInfo decode(const json::Decoder& decoder);
    void encode(json::Encoder& encoder) const;

    bool operator==(const LocalFileInfo&) const = default;
};

} // namespace quro
