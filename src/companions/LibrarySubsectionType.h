// The parts of a music library that the car screen offers, each shown as one browse-tree node.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace quro {

/// Equatable and hashable by its case (`std::hash` of an enumeration).
enum class LibrarySubsectionType {
    albums,
    albumArtist,
    artist,
    composers,
    playlist,
    genres,
    songs,
    tags,
    folders,
};

/// Every case, in declaration order.
inline constexpr std::array<LibrarySubsectionType, 9> allLibrarySubsectionTypes = {
    LibrarySubsectionType::albums,    LibrarySubsectionType::albumArtist, LibrarySubsectionType::artist,
    LibrarySubsectionType::composers, LibrarySubsectionType::playlist,    LibrarySubsectionType::genres,
    LibrarySubsectionType::songs,     LibrarySubsectionType::tags,        LibrarySubsectionType::folders,
};

/// The identifier of the browse-tree node that stands for `type`: "library.albums",
/// "library.albumartist", "library.artist", "library.composers", "library.playlist",
/// "library.genres", "library.songs", "library.tags", "library.folders".
std::string_view nodeIdentifier(LibrarySubsectionType type);

/// The case whose node identifier is exactly `identifier` (whole text, case-sensitive), or none.
std::optional<LibrarySubsectionType> librarySubsectionType(std::string_view identifier);

} // namespace quro
