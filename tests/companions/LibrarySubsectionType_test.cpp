/*
 * Checks that each library subsection case maps to its fixed "library.*" node identifier and back,
 * that allLibrarySubsectionTypes lists the cases in the table's order, that a string names a case
 * only when it matches an identifier exactly, and that the cases can be stored as distinct keys of
 * an unordered set.
 */
#include "companions/LibrarySubsectionType.h"

#include <gtest/gtest.h>
#include <string>
#include <unordered_set>
#include <vector>

namespace quro {
namespace {

TEST(LibrarySubsectionTypeTest, EachCaseHasItsNodeIdentifierAndIsFoundByIt) {
    struct Case {
        LibrarySubsectionType type;
        std::string identifier;
    };
    const std::vector<Case> cases = {
        {LibrarySubsectionType::albums, "library.albums"},
        {LibrarySubsectionType::albumArtist, "library.albumartist"},
        {LibrarySubsectionType::artist, "library.artist"},
        {LibrarySubsectionType::composers, "library.composers"},
        {LibrarySubsectionType::playlist, "library.playlist"},
        {LibrarySubsectionType::genres, "library.genres"},
        {LibrarySubsectionType::songs, "library.songs"},
        {LibrarySubsectionType::tags, "library.tags"},
        {LibrarySubsectionType::folders, "library.folders"},
    };
    // The loop below only visits table entries, so this size check is what makes a case added to
    // the enum but left out of the table fail.
    ASSERT_EQ(cases.size(), allLibrarySubsectionTypes.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].identifier);
        EXPECT_EQ(allLibrarySubsectionTypes[i], cases[i].type) << "declaration order";
        EXPECT_EQ(nodeIdentifier(cases[i].type), cases[i].identifier);
        // Round trip: the identifier produced for a case must parse back to that same case.
        EXPECT_EQ(librarySubsectionType(cases[i].identifier), cases[i].type);
    }
}

TEST(LibrarySubsectionTypeTest, OnlyTheWholeExactIdentifierNamesACase) {
    // Each string is a near miss: empty, prefix only, changed letter case, truncated, padded with
    // spaces, extra characters, no prefix, camel case ("library.albumArtist" against
    // "library.albumartist") and another section. None of them may name a case.
    for (const std::string text :
         {"", "library.", "Library.albums", "library.Albums", "library.album", "library.albums ",
          " library.albums", "library.albumsx", "albums", "library.albumArtist", "suggestions.latest"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(librarySubsectionType(text), std::nullopt);
    }
}

TEST(LibrarySubsectionTypeTest, CasesAreHashableAndDistinct) {
    std::unordered_set<LibrarySubsectionType> seen(allLibrarySubsectionTypes.begin(),
                                                   allLibrarySubsectionTypes.end());
    // A set of equal size means no two cases compare equal, so every case kept its own entry.
    EXPECT_EQ(seen.size(), allLibrarySubsectionTypes.size());
    EXPECT_TRUE(seen.contains(LibrarySubsectionType::tags));
}

} // namespace
} // namespace quro
