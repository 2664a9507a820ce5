// Artwork kept as local files, so that programs outside the application are handed a file path
// and never an artwork URL (which carries the server's access token).
#pragma once

#include "QuroKitModel/BaseItemDto.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace quro {

/// Files live flat in one folder (made 0700 on first store), named by the SHA-256 of the key, so no
/// key from a server can choose a path. A stored file is replaced whole (written beside, renamed).
///
/// Threads: any thread; two stores of one key at once leave one of the two pictures.
class ArtworkCache {
public:
    explicit ArtworkCache(std::filesystem::path folder);

    /// Writes `image` for `key` and returns its path; none when the folder or file cannot be
    /// written. The name ends ".png", ".jpg" or ".img" by the picture's signature.
    std::optional<std::filesystem::path> store(std::string_view key, const BaseItemDto::Image& image) const;

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

} // namespace quro
