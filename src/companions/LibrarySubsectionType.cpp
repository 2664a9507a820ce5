/*
 * Gives each library subsection a fixed browse-tree node identifier and maps an identifier back by
 * searching every case.
 */
#include "companions/LibrarySubsectionType.h"

namespace quro {

std::string_view nodeIdentifier(LibrarySubsectionType type) {
    switch (type) {
    case LibrarySubsectionType::albums:
        return "library.albums";
    case LibrarySubsectionType::albumArtist:
        return "library.albumartist";
    case LibrarySubsectionType::artist:
        return "library.artist";
    case LibrarySubsectionType::composers:
        return "library.composers";
    case LibrarySubsectionType::playlist:
        return "library.playlist";
    case LibrarySubsectionType::genres:
        return "library.genres";
    case LibrarySubsectionType::songs:
        return "library.songs";
    case LibrarySubsectionType::tags:
        return "library.tags";
    case LibrarySubsectionType::folders:
        return "library.folders";
    }
    // Reached only by a value outside the listed cases.
    return {};
}

std::optional<LibrarySubsectionType> librarySubsectionType(std::string_view identifier) {
    // Linear search over the nine cases. "library.genres" gives genres, while "Library.Genres"
    // gives none.
    for (auto type : allLibrarySubsectionTypes)
        if (nodeIdentifier(type) == identifier)
            return type;
    return std::nullopt;
}

} // namespace quro
