/*
 * Checks LocalAssetManager's path rules as plain string results. It covers where a downloaded
 * item's file lands under its root folder, how names are sanitised and cut to a Linux file-name
 * length, how a path already taken gets the item's id, and where subtitles and artwork go. Most
 * tests walk a table of cases, build each item through itemWith, and compare the returned path or
 * root folder with the expected one.
 */
#include "sync/LocalAssetManager.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <optional>
#include <string>
#include <vector>

namespace quro {
namespace {

// Fields a case may set. Those left out stay unset, except isFolder (false) and id ("item-1"). The
// cases' designated initialisers must name members in this declaration order, as C++20 requires.
struct ItemFields {
    std::optional<std::string> type;
    std::optional<std::string> mediaType;
    std::optional<std::string> name;
    std::optional<std::string> albumArtist = std::nullopt;
    std::optional<std::string> seriesName = std::nullopt;
    std::optional<std::string> seasonName = std::nullopt;
    std::optional<std::string> album = std::nullopt;
    std::optional<std::string> gameSystem = std::nullopt;
    bool isFolder = false;
    std::string id = "item-1";
};

// Builds a fresh item from the fields, with ServerId fixed to server-1 for every case.
std::shared_ptr<BaseItemDto> itemWith(const ItemFields& fields) {
    auto item = std::make_shared<BaseItemDto>();
    item->Id = fields.id;
    item->ServerId = "server-1";
    item->Type = fields.type;
    item->MediaType = fields.mediaType;
    item->Name = fields.name;
    item->AlbumArtist = fields.albumArtist;
    item->SeriesName = fields.seriesName;
    item->SeasonName = fields.seasonName;
    item->Album = fields.album;
    item->GameSystem = fields.gameSystem;
    item->IsFolder = fields.isFolder;
    return item;
}

// Each row pairs an item and an optional original file name with the whole expected path and the
// expected first folder, or none when the path has no folder.
TEST(DownloadedFileLayout, MediaPathsFollowTheItemsKindAndSanitisedNames) {
    struct Case {
        const char* what;
        ItemFields item;
        std::optional<std::string> originalFileName;
        std::string path;
        std::optional<std::string> rootFolder;
    };
    // Worked example: "The Movie (2019).mkv" turns its space and each parenthesis into "_", giving
    // "The_Movie__2019_.mkv" under the folder made from the name. Episodes nest under
    // TV/Video/series/season/name, and songs under Music/artist/album. Types match in any case
    // ("EPISODE"). Names of only dots become as many underscores ("..." becomes "___"), so no part
    // of the path can mean the current or parent folder.
    const std::vector<Case> cases = {
        {"movie", {.type = "Movie", .mediaType = "Video", .name = "The Movie"}, "The Movie (2019).mkv", "/Video/The_Movie/The_Movie__2019_.mkv", "Video"},
        {"episode",
         {.type = "Episode", .mediaType = "Video", .name = "Pilot", .seriesName = "Show", .seasonName = "Season 1"},
         "S01E01.mkv",
         "/TV/Video/Show/Season_1/Pilot/S01E01.mkv",
         "TV"},
        {"song", {.type = "Audio", .mediaType = "Audio", .name = "Song", .albumArtist = "Artist", .album = "Album"}, "01 Song.mp3",
         "/Music/Artist/Album/01_Song.mp3", "Music"},
        {"song without a file name: its name, no folder of its own",
         {.type = "Audio", .mediaType = "Audio", .name = "Song", .albumArtist = "Artist", .album = "Album"}, std::nullopt, "/Music/Artist/Album/Song",
         "Music"},
        {"a music album folder gets a folder of its own",
         {.type = "MusicAlbum", .mediaType = std::nullopt, .name = "Greatest", .albumArtist = "Artist", .isFolder = true}, "cover.jpg",
         "/Music/Artist/Greatest/cover.jpg", "Music"},
        {"a folder without a name gets none", {.type = "Folder", .mediaType = std::nullopt, .name = std::nullopt, .isFolder = true}, "x", "/x",
         std::nullopt},
        {"letters outside ASCII stay", {.type = "Movie", .mediaType = "Video", .name = "Amélie 2"}, "Amélie 2.mkv",
         "/Video/Amélie_2/Amélie_2.mkv", "Video"},
        {"Cyrillic titles of one length keep apart", {.type = "Movie", .mediaType = "Video", .name = "Солярис"}, "Солярис.mkv",
         "/Video/Солярис/Солярис.mkv", "Video"},
        {"CJK and a combining mark stay", {.type = "Movie", .mediaType = "Video", .name = "千と千尋"}, "e\xcc\x81" "t\xc3\xa9.mkv",
         "/Video/千と千尋/e\xcc\x81" "t\xc3\xa9.mkv", "Video"},
        {"symbols, spaces, controls and broken bytes outside ASCII become one _ each",
         {.type = "Movie", .mediaType = "Video", .name = "a\xe2\x80\xa8" "b\xc2\x85" "c\xe2\x80\xae" "d\xc2\xa0" "e\xe2\x98\x85" "f\xff\xc3" "g"},
         "x.mkv", "/Video/a_b_c_d_e_f__g/x.mkv", "Video"},
        {"digits, dots and dashes stay", {.type = "Movie", .mediaType = "Video", .name = "2001.-3"}, "10.5-1.mp4", "/Video/2001.-3/10.5-1.mp4",
         "Video"},
        {"no type, no folders", {.type = std::nullopt, .mediaType = std::nullopt, .name = "Thing"}, "a b.txt", "/a_b.txt", std::nullopt},
        {"type and media type in any case", {.type = "EPISODE", .mediaType = "VIDEO", .name = "P"}, "e.mkv", "/TV/Video/P/e.mkv", "TV"},
        {"game", {.type = "Game", .mediaType = std::nullopt, .name = "Quest", .gameSystem = "Console"}, "q.rom", "/Games/Console/Quest/q.rom",
         "Games"},
        {"photo", {.type = "Photo", .mediaType = "Photo", .name = "Pic", .album = "Trip"}, "p.jpg", "/Photos/Trip/p.jpg", "Photos"},
        {"trailer", {.type = "Trailer", .mediaType = "Video", .name = "Teaser"}, "t.mp4", "/Trailers/Video/Teaser/t.mp4", "Trailers"},
        {"an unnamed video gets a folder named after its id",
         {.type = "Movie", .mediaType = "Video", .name = std::nullopt, .id = "ab/c"}, "m.mkv", "/Video/ab_c/m.mkv", "Video"},
        // Names that would climb out of their folder or name it.
        {"separators in names", {.type = "Movie", .mediaType = "Video", .name = "../../etc"}, "../passwd", "/Video/.._.._etc/.._passwd", "Video"},
        {"names made of dots", {.type = "Audio", .mediaType = "Audio", .name = "x", .albumArtist = "..", .album = "."}, "...",
         "/Music/__/_/___", "Music"},
        {"absolute names", {.type = "Audio", .mediaType = "Audio", .name = "x", .albumArtist = "/etc"}, "/passwd", "/Music/_etc/_passwd", "Music"},
        {"backslash and NUL", {.type = "Audio", .mediaType = "Audio", .name = "x", .album = std::string("a\\b\0c", 5)}, "d\\e",
         "/Music/a_b_c/d_e", "Music"},
    };
    // The << c.what text names the failing row, since all rows share one test.
    for (const auto& c : cases) {
        const auto item = itemWith(c.item);
        EXPECT_EQ(LocalAssetManager::getLocalFilePath(*item, c.originalFileName), c.path) << c.what;
        EXPECT_EQ(LocalAssetManager::getRootFolder(*item), c.rootFolder) << c.what;
    }
}

// File names are bounded at 255 bytes, and any cut falls on a UTF-8 character boundary.
TEST(DownloadedFileLayout, EveryNameFitsALinuxFileNameWithoutCuttingACharacter) {
    const std::string cyrillic = "Ж"; // two bytes
    struct Case {
        const char* what;
        std::string originalFileName;
        std::string fileName;
    };
    // Worked numbers: 251 bytes plus ".mkv" is exactly 255, so it stays. A 300-byte base is cut
    // back to 251. Two hundred two-byte letters give 400 bytes; 125 letters make 250 bytes, and a
    // 126th would need 252, over the 251 left beside ".mkv". With 300 'b' after "a.", the whole
    // name is cut to 255: "a." plus 253.
    const std::vector<Case> cases = {
        {"at the limit it stays", std::string(251, 'a') + ".mkv", std::string(251, 'a') + ".mkv"},
        {"over it the name loses its end and keeps its extension", std::string(300, 'a') + ".mkv", std::string(251, 'a') + ".mkv"},
        {"a two-byte letter is not cut in half", [&] {
             std::string name;
             for (int i = 0; i < 200; ++i)
                 name += cyrillic;
             return name + ".mkv";
         }(),
         [&] {
             std::string name;
             for (int i = 0; i < 125; ++i)
                 name += cyrillic;
             return name + ".mkv";
         }()},
        {"an extension too long to be one is cut like the rest", "a." + std::string(300, 'b'), "a." + std::string(253, 'b')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No type gives no folders, so the path is "/" plus the file name alone.
        const auto item = itemWith({.type = std::nullopt, .mediaType = std::nullopt, .name = "x"});
        const auto path = LocalAssetManager::getLocalFilePath(*item, c.originalFileName);
        EXPECT_EQ(path, "/" + c.fileName);
        // The one byte taken off is the leading "/", so this bounds the file name itself.
        EXPECT_LE(path.size() - 1, 255u);
        // A cut through the middle of a two-byte letter would fail this check.
        EXPECT_TRUE(g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr));
    }

    // The subtitle base is cut so that it plus ".eng.foreign.srt", which is 16 bytes, fills
    // exactly 255.
    LocalItem row;
    row.setLocalPath("/Video/M/m.mkv");
    const auto subtitle = LocalAssetManager::getSubtitleFilePath(row, std::string(300, 's') + ".mkv", "eng", true, "srt");
    ASSERT_TRUE(subtitle);
    EXPECT_EQ(*subtitle, "/Video/M/" + std::string(255 - 16, 's') + ".eng.foreign.srt");
    // Artwork names keep 245 bytes of id, leaving room for the 10 bytes of "_Primary_0".
    EXPECT_EQ(LocalAssetManager::getImageFilePath(std::string(300, 'i'), ImageType::Primary, 0),
              "/images/" + std::string(255 - 10, 'i') + "_Primary_0");
}

// When isTaken reports a candidate as used, the item's id (with "/" sanitised to "_") goes before
// the extension; if that too is taken, a counter follows.
TEST(DownloadedFileLayout, APathTakenByAnotherItemGetsTheItemsIdBeforeItsExtension) {
    const auto item = itemWith({.type = "Movie", .mediaType = "Video", .name = "Film", .id = "id/7"});
    struct Case {
        const char* what;
        std::vector<std::string> taken;
        std::string path;
    };
    // The first taken candidate gains "_id_7"; when that is also taken, "_2" comes after the id.
    const std::vector<Case> cases = {
        {"free", {}, "/Video/Film/film.mkv"},
        {"taken", {"/Video/Film/film.mkv"}, "/Video/Film/film_id_7.mkv"},
        {"taken with the id too", {"/Video/Film/film.mkv", "/Video/Film/film_id_7.mkv"}, "/Video/Film/film_id_7_2.mkv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Answers from this case's list alone, so each case starts with its own set of used paths.
        const auto isTaken = [&](const std::string& path) {
            return std::find(c.taken.begin(), c.taken.end(), path) != c.taken.end();
        };
        EXPECT_EQ(LocalAssetManager::getLocalFilePath(*item, "film.mkv", isTaken), c.path);
    }
    const auto longName = std::string(300, 'f') + ".mkv";
    // Every candidate not ending in "_id_7.mkv" counts as taken. The id form of the long name must
    // therefore be cut too: 246 bytes of base plus the 9 bytes of "_id_7.mkv" make 255.
    const auto path = LocalAssetManager::getLocalFilePath(*item, longName, [](const std::string& candidate) {
        return !candidate.ends_with("_id_7.mkv");
    });
    EXPECT_EQ(path, "/Video/Film/" + std::string(255 - 9, 'f') + "_id_7.mkv");
}

// A subtitle's path is the item's stored local path's folder plus a name built from the original
// file name.
TEST(DownloadedFileLayout, SubtitlesLieBesideTheMediaFile) {
    struct Case {
        const char* what;
        std::optional<std::string> localPath;
        std::string originalFileName;
        std::optional<std::string> language;
        bool isForced;
        std::string codec;
        std::optional<std::string> path;
    };
    const std::string episode = "/TV/Video/Show/Season_1/Pilot/S01E01.mkv";
    // The name is the original file name without its last extension, then the language, ".foreign"
    // when forced, and the codec, with language and codec lowercased. There is no path when the
    // row has none or its stored path contains "..". Separators in language or codec become "_";
    // the dots-only name left by empty parts becomes "__".
    const std::vector<Case> cases = {
        {"with a language", episode, "S01E01.mkv", "eng", false, "SRT", "/TV/Video/Show/Season_1/Pilot/S01E01.eng.srt"},
        {"forced", episode, "S01E01.mkv", "eng", true, "SRT", "/TV/Video/Show/Season_1/Pilot/S01E01.eng.foreign.srt"},
        {"without a language", episode, "S01E01.mkv", std::nullopt, false, "ass",
         "/TV/Video/Show/Season_1/Pilot/S01E01.ass"},
        {"only the last extension goes", "/Video/M/Movie.part1.mkv", "Movie.part1.mkv", "FRE", false, "VTT",
         "/Video/M/Movie.part1.fre.vtt"},
        {"the base name is sanitised", "/Video/M/m.mkv", "Le Film (VF).mkv", "fre", false, "srt",
         "/Video/M/Le_Film__VF_.fre.srt"},
        {"a file in the top folder", "/m.mkv", "m.mkv", "eng", false, "srt", "/m.eng.srt"},
        {"no local path", std::nullopt, "m.mkv", "eng", false, "srt", std::nullopt},
        // Language and codec are kept, except what would leave the folder.
        {"separators in language and codec", "/Video/M/m.mkv", "m.mkv", "../../x", false, "/srt",
         "/Video/M/m..._.._x._srt"},
        {"nothing but dots", "/Video/M/m.mkv", "", "", false, "", "/Video/M/__"},
        {"a stored path that climbs", "/Video/../../m.mkv", "m.mkv", "eng", false, "srt", std::nullopt},
    };
    // Only the local path is set on each row, so the result depends on it and on the call's
    // arguments.
    for (const auto& c : cases) {
        LocalItem row;
        row.setLocalPath(c.localPath);
        EXPECT_EQ(LocalAssetManager::getSubtitleFilePath(row, c.originalFileName, c.language, c.isForced, c.codec),
                  c.path)
            << c.what;
    }
}

// Artwork goes to "/images/<id>_<type>_<index>" whatever the item is.
TEST(DownloadedFileLayout, ArtworkIsNamedAfterItemTypeAndIndex) {
    struct Case {
        std::string itemId;
        ImageType type;
        std::int64_t index;
        std::string path;
    };
    // Spaces and colons in an id stay, while each "/" becomes "_", so "../../etc/passwd" cannot
    // leave the images folder.
    const std::vector<Case> cases = {
        {"4f2a9c", ImageType::Primary, 0, "/images/4f2a9c_Primary_0"},
        {"4f2a9c", ImageType::BoxRear, 12, "/images/4f2a9c_BoxRear_12"},
        {"local:Id with space", ImageType::Thumb, 0, "/images/local:Id with space_Thumb_0"},
        {"../../etc/passwd", ImageType::Logo, 0, "/images/.._.._etc_passwd_Logo_0"},
        {"/abs", ImageType::Art, 1, "/images/_abs_Art_1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LocalAssetManager::getImageFilePath(c.itemId, c.type, c.index), c.path) << c.itemId;
}

} // namespace
} // namespace quro
