// Where every downloaded file lives under Documents, and the removal of the files of an item that
// is taken off the device.
//
// Paths handed out are relative to Documents and begin with "/" (the form stored in
// `LocalItem::localPath` and given to the download manager):
//
//   media      "/" + folder components + "/" + file name     /TV/Video/Show/Season_1/Pilot/S01E01.mkv
//   subtitles  beside the media file                          /TV/Video/Show/Season_1/Pilot/S01E01.eng.srt
//   artwork    "/images/" + itemId + "_" + type + "_" + index  /images/4f2a_Primary_0
//
// There is no index file: the offline store is the only record of what lies where.
//
// Names come from the server, so none of them can move a path out of its folder: folder names and
// media and subtitle base names keep A-Z, a-z, 0-9, "." and "-" and the letters, digits and
// combining marks of every other script (anything else becomes one "_" per character), and a
// name made of dots only becomes underscores. Texts used unchanged (the item id of artwork, a
// subtitle's language and codec) have "/" and NUL replaced, and cannot form "." or "..". Every
// component is at most 255 bytes, cut between characters with its last extension kept. Removal
// resolves every path inside Documents through the confining resolver and removes regular files
// only (never Documents itself, never anything outside); the one folder removal is of the empty
// folders a deleted download leaves.
//
// Every operation is a class operation; there is no state. All but `removeFile` and
// `deleteLocalFiles` are pure. Log category "LocalAssetManager".
#pragma once

#include "QuroKitModel/BaseItemDto.h"
#include "QuroKitModel/ImageType.h"
#include "QuroKitModel/LocalItem.h"
#include "QuroKitModel/OfflineDataController.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quro {

class LocalAssetManager {
public:
    LocalAssetManager() = default;

    /// The item's sanitised folder names from Documents down: a category folder by type ("TV",
    /// "Music", "Photos", "Games", "Trailers"), "Video" for video media, then those of albumArtist,
    /// seriesName, seasonName, album and gameSystem that are set, then the item's own name for
    /// video media, episodes, games and named folders. A video, episode or game without a name gets
    /// a folder named after its id instead, so that unnamed items do not share one folder.
    static std::vector<std::string> getFolderComponents(const BaseItemDto& item);

    /// The media file's path: the folder components and the sanitised file name (the original
    /// file name when given, else the item's name, else empty), joined.
    static std::string getLocalFilePath(const BaseItemDto& item, const std::optional<std::string>& originalFileName);

    /// The same path unless `isTakenByAnotherItem` says another item holds it: then the file name
    /// gets "_" + the item's sanitised id before its extension ("film.mkv" -> "film_<id>.mkv"),
    /// and, should that be taken too, "_2", "_3", ... after the id, until a path is free.
    static std::string getLocalFilePath(const BaseItemDto& item, const std::optional<std::string>& originalFileName,
                                        const std::function<bool(const std::string& path)>& isTakenByAnotherItem);

    /// The first folder component ("TV" for an episode, "Video" for a movie), none without any.
    static std::optional<std::string> getRootFolder(const BaseItemDto& item);

    /// A subtitle beside the row's media file: the original file name without its last extension
    /// (sanitised), "." + language in lower case when given, ".foreign" when forced, "." + codec in
    /// lower case; a name over 255 bytes loses the end of its base name. None when the row has no
    /// local path, or when that path has a ".." component or a NUL (it then names no place inside
    /// Documents). The sync pass passes the stored media file's own name as `originalFileName`.
    static std::optional<std::string> getSubtitleFilePath(const LocalItem& localItem, std::string_view originalFileName,
                                                          const std::optional<std::string>& language, bool isForced,
                                                          std::string_view codec);

    /// "/images/" + itemId + "_" + the type's name + "_" + index. The id is kept as it is except
    /// for "/" and NUL, which become "_", and cut between characters when the name would pass
    /// 255 bytes.
    static std::string getImageFilePath(std::string_view itemId, ImageType type, std::int64_t index);

    /// Removes the row's media file, the files named by its media streams' `Path` (its external
    /// subtitles), its own artwork (Primary, Logo, Art, Banner, Thumb, index 0, for each tag it
    /// has), then the folders under Documents that its media file leaves empty (a folder that
    /// still holds anything stays, and so does a folder reached through a link; Documents itself
    /// and the artwork folder always stay), and the artwork of its parents, season, series and
    /// album. An artwork file is removed
    /// only when no item stored in `store` for the item's server still needs it: none has its owner
    /// as parent, season, series or album, and none names its owner as the item of that kind of
    /// parent image (parentThumbItemId, parentLogoItemId, parentPrimaryImageItemId). A parent's
    /// Thumb, Logo and Primary are considered only when the item has a parent id that no stored
    /// item still has. A failing store query keeps the artwork it guards.
    ///
    /// The row itself is not touched: the caller deletes it from the store first (saved or not),
    /// so that the queries no longer count it. Call it on the main thread or inside a store block.
    /// Never fails to the caller. The page's bridge passes
    /// `[&store](const std::shared_ptr<LocalItem>& item) { LocalAssetManager::deleteLocalFiles(item, store); }`.
    static void deleteLocalFiles(const std::shared_ptr<LocalItem>& localItem, OfflineDataController& store);
    /// The same against `OfflineDataController::shared()`.
    static void deleteLocalFiles(const std::shared_ptr<LocalItem>& localItem);

    /// Removes one regular file. `path` is relative to Documents (a leading "/" included, as the
    /// stored paths have it) or an absolute path inside Documents. Nothing there, or a folder: no
    /// action, no log. Otherwise logs "removeFile '<full path>'" and removes it; a failure logs
    /// "Error removing local file at path <full path> \n<error>". A path that would leave Documents
    /// (a ".." component, a NUL, a link pointing out, an absolute path elsewhere) is refused and
    /// logged "removeFile refused, outside Documents '<path>'". Nothing is reported to the caller.
    static void removeFile(std::string_view path);
};

} // namespace quro
