/*
 * Decides where each downloaded file lives under Documents and removes an item's files when it
 * leaves the device. Media paths come from `getFolderComponents` joined by `joined`, subtitle
 * paths sit beside the stored media path, and artwork goes into the flat images folder. Removal
 * runs in a fixed order: media and stream files through `removeFile`, the emptied folders through
 * `removeEmptyFolders`, then artwork through `ArtworkRemoval`. `ArtworkRemoval` keeps a file while
 * the offline store still has an item that shows it. `removeFile` and `removeEmptyFolders` both
 * map a path to Documents with `relativeToDocuments` first.
 */
#include "sync/LocalAssetManager.h"

#include "connection/FileSystem.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/PathResolver.h"
#include "sync/SafeFileName.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <filesystem>
#include <system_error>

namespace quro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCategory = "LocalAssetManager";
constexpr std::string_view kImagesFolder = "images";

// Only ASCII letters change; bytes of other scripts pass through untouched.
std::string lowercased(std::string_view text) {
    std::string result(text);
    for (auto& c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return result;
}

std::string lowercasedOrEmpty(const std::optional<std::string>& text) { return text ? lowercased(*text) : std::string(); }

// Expects the lower-cased type; any other type gets no category folder.
std::optional<std::string> categoryFolder(const std::string& type) {
    if (type == "episode" || type == "series" || type == "season")
        return "TV";
    if (type == "audio" || type == "musicalbum" || type == "musicartist")
        return "Music";
    if (type == "photo" || type == "photoalbum")
        return "Photos";
    if (type == "game" || type == "gamesystem")
        return "Games";
    if (type == "trailer")
        return "Trailers";
    return std::nullopt;
}

// Joins with "/" and adds a leading "/" unless the text starts with "/" or ":/". For example,
// {"TV","Show"} gives "/TV/Show", and an empty vector gives "/".
std::string joined(const std::vector<std::string>& components) {
    std::string text;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i > 0)
            text += '/';
        text += components[i];
    }
    if (!text.starts_with('/') && !text.starts_with(":/"))
        text.insert(text.begin(), '/');
    return text;
}

// The last extension of the last component removed; a leading dot starts no extension.
std::string withoutLastExtension(std::string_view fileName) {
    // "movie.en.srt" gives "movie.en", ".hidden" stays whole, and "a.b/name" stays whole because
    // its only dot lies before the name.
    const auto nameStart = fileName.rfind('/') == std::string_view::npos ? 0 : fileName.rfind('/') + 1;
    const auto dot = fileName.rfind('.');
    if (dot == std::string_view::npos || dot <= nameStart)
        return std::string(fileName);
    return std::string(fileName.substr(0, dot));
}

// "/a/b" gives "/a", "/x" gives "/", and a path without any "/" gives an empty folder.
std::string folderOf(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    if (slash == 0)
        return "/";
    return std::string(path.substr(0, slash));
}

// Checks each "/"-separated component, including empty ones. Because the loop runs while `start`
// is at most the size, the text after a trailing "/" and an empty path are each checked as one
// component.
bool leavesItsFolder(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return true;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

// Outside text may carry control characters that would break the log line.
std::string printable(std::string_view text) {
    // Each byte below 0x20 and DEL becomes "?"; bytes of 0x80 and above are kept, so UTF-8 names
    // stay readable.
    std::string result(text);
    for (auto& c : result)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return result;
}

// The path relative to Documents, without leading "/"; none for an absolute path that starts with
// the Documents text but is not below it ("/data/Documents-old/x").
std::optional<std::string> relativeToDocuments(std::string_view path) {
    if (!FileSystem::isPathRelative(path)) {
        const auto root = FileSystem::rootDocsPath();
        // Only a character right after the root's length is checked: it must be "/" when the path
        // is longer than the root.
        if (path.size() > root.size() && path[root.size()] != '/')
            return std::nullopt;
        path.remove_prefix(root.size());
    }
    // Leading slashes go, so the stored form "/TV/x.mkv" and the relative "TV/x.mkv" both give
    // "TV/x.mkv".
    while (path.starts_with('/'))
        path.remove_prefix(1);
    return std::string(path);
}

// The folders holding `path` (as `removeFile` takes it) that are empty, innermost first, up to
// Documents: a deleted download leaves no empty folder behind. Only real folders named by the
// path itself are removed, never one reached through a link anywhere on the way: each folder is
// opened from its parent without following links, and removed relative to its opened parent, so
// a link put in place meanwhile is not followed either. rmdir leaves one that is not empty (a
// download landing there meanwhile).
void removeEmptyFolders(std::string_view path) {
    const auto relative = relativeToDocuments(path);
    if (!relative)
        return;
    std::vector<std::string> names;
    // Only the folders of the path are collected. For example, "/TV/Show/Ep/file.mkv" gives the
    // names TV, Show and Ep; a ".." or root component anywhere aborts the whole removal.
    for (const auto& component : fs::path(*relative).parent_path()) {
        if (component.empty() || component == ".")
            continue;
        if (component == ".." || component == "/")
            return;
        names.push_back(component.string());
    }
    // The artwork folder stays, even when its last file went. rmdir of a link fails (ENOTDIR), so
    // the innermost folder needs no opening.
    const std::size_t firstRemovable = !names.empty() && names.front() == kImagesFolder ? 1 : 0;
    if (names.size() <= firstRemovable)
        return;
    // O_NOFOLLOW with O_DIRECTORY makes opening fail on a link or non-folder, which stops the walk
    // before anything is removed.
    constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    std::vector<int> folders; // folders[i] holds names[i]; folders[0] is Documents
    const auto closeAll = [&folders] {
        for (const int folder : folders)
            ::close(folder);
    };
    const int documents = ::open(platform::DataRoot::documents().c_str(), kOpenFolder);
    if (documents < 0)
        return;
    folders.push_back(documents);
    // Opens every folder except the innermost, each relative to the one before, so `folders` ends
    // with one descriptor per name and `folders[i]` is the parent of `names[i]`.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const int folder = ::openat(folders.back(), names[i].c_str(), kOpenFolder);
        if (folder < 0) {
            closeAll();
            return;
        }
        folders.push_back(folder);
    }
    // `shown` only builds the full path for the log lines and is cut by one component per removed
    // folder.
    fs::path shown = platform::DataRoot::documents();
    for (const auto& name : names)
        shown /= name;
    // Walks from the innermost folder outwards and stops at the first one that cannot be removed,
    // since its parents cannot then be empty. For TV, Show and Ep, it removes Ep from Show, then
    // Show from TV, then TV from Documents.
    for (std::size_t i = names.size(); i-- > firstRemovable;) {
        if (::unlinkat(folders[i], names[i].c_str(), AT_REMOVEDIR) != 0)
            break;
        log("removeFolder '" + printable(shown.string()) + "'", kCategory);
        shown = shown.parent_path();
    }
    // Every descriptor opened, Documents included, is closed on this path as on the early return
    // above.
    closeAll();
}

// The stored field that names the owner of a parent image of this kind, if any.
std::optional<std::string> parentImageOwnerAttribute(ImageType type) {
    // Only Thumb, Logo and Primary have a stored field naming a parent image's owner; any other
    // kind has none.
    switch (type) {
    case ImageType::Thumb:
        return "parentThumbItemId";
    case ImageType::Logo:
        return "parentLogoItemId";
    case ImageType::Primary:
        return "parentPrimaryImageItemId";
    default:
        return std::nullopt;
    }
}

// Artwork files are named by the item they belong to, and one file serves that item and every
// item below it; it must stay while any stored item still shows it.
class ArtworkRemoval {
public:
    // Holds a reference to the store, so it must not outlive it; every query is restricted to this
    // server.
    ArtworkRemoval(OfflineDataController& store, std::string serverId)
        : store_(store)
        , serverId_(std::move(serverId)) {}

    /// True when a stored item has `id` as parent, season, series or album; true on a failing query.
    bool hasChildren(const std::string& id) const {
        try {
            return store_.hasChildren(serverId_, id);
        } catch (const std::exception&) {
            return true;
        }
    }

    // Only index 0 of each kind is considered, the same index that `deleteLocalFiles` names.
    void removeUnlessNeeded(const std::string& ownerId, ImageType type) const {
        if (!isStillNeeded(ownerId, type))
            LocalAssetManager::removeFile(LocalAssetManager::getImageFilePath(ownerId, type, 0));
    }

private:
    bool isStillNeeded(const std::string& ownerId, ImageType type) const {
        // Any remaining child keeps the file without further queries.
        if (hasChildren(ownerId))
            return true;
        const auto attribute = parentImageOwnerAttribute(type);
        if (!attribute)
            return false;
        auto request = BaseItemDto::fetchRequest();
        request.predicate = FetchPredicate{FetchCondition::equals("serverId", serverId_),
                                           FetchCondition::equals(*attribute, ownerId)};
        // Existence is all that matters, so one matching row is enough.
        request.fetchLimit = 1;
        try {
            return !store_.fetch(request).empty();
        } catch (const std::exception&) {
            // As in `hasChildren`, a failing query is taken as "still needed", so doubt keeps the
            // file.
            return true;
        }
    }

    OfflineDataController& store_;
    std::string serverId_;
};

} // namespace

std::vector<std::string> LocalAssetManager::getFolderComponents(const BaseItemDto& item) {
    // Type and media type are compared lower-cased, so "Episode" and "episode" land in the same
    // folders.
    const auto type = lowercasedOrEmpty(item.Type);
    const bool isVideo = lowercasedOrEmpty(item.MediaType) == "video";
    std::vector<std::string> components;
    if (auto category = categoryFolder(type))
        components.push_back(*category);
    if (isVideo)
        components.emplace_back("Video");
    for (const auto* field : {&item.AlbumArtist, &item.SeriesName, &item.SeasonName, &item.Album, &item.GameSystem})
        if (*field)
            components.push_back(**field);
    // For example, an episode with MediaType "Video", SeriesName "Show", SeasonName "Season 1" and
    // Name "Pilot" gives TV, Video, Show, Season 1, Pilot, each then sanitised.
    const bool namedAfterItself = isVideo || type == "episode" || type == "game";
    const bool hasName = item.Name && !item.Name->empty();
    // The id stands in only for items named after themselves. A named folder gets its own folder
    // too. Any other item, such as an unnamed folder or a music track, gets no folder of its own.
    if (namedAfterItself && !hasName)
        components.push_back(item.Id);
    else if (hasName && (namedAfterItself || item.IsFolder))
        components.push_back(*item.Name);
    // Sanitising happens last, so the id and every name go through the same rule.
    for (auto& component : components)
        component = sanitizedComponent(component);
    return components;
}

std::string LocalAssetManager::getLocalFilePath(const BaseItemDto& item,
                                                const std::optional<std::string>& originalFileName) {
    auto components = getFolderComponents(item);
    components.push_back(sanitizedComponent(originalFileName ? *originalFileName : item.Name.value_or("")));
    return joined(components);
}

std::string LocalAssetManager::getLocalFilePath(const BaseItemDto& item, const std::optional<std::string>& originalFileName,
                                                const std::function<bool(const std::string& path)>& isTakenByAnotherItem) {
    auto components = getFolderComponents(item);
    // The unmarked name is kept, so each attempt builds its mark from it and marks never pile up.
    const auto fileName = sanitizedComponent(originalFileName ? *originalFileName : item.Name.value_or(""));
    components.push_back(fileName);
    auto path = joined(components);
    const auto mark = sanitizedComponent(item.Id);
    // An empty callback ends the loop at once. Otherwise attempt 1 gives "film_<id>.mkv", attempt
    // 2 "film_<id>_2.mkv", and so on, until the callback reports the path free.
    for (int attempt = 1; isTakenByAnotherItem && isTakenByAnotherItem(path); ++attempt) {
        components.back() = withMarkBeforeExtension(fileName, attempt == 1 ? mark : mark + "_" + std::to_string(attempt));
        path = joined(components);
    }
    return path;
}

std::optional<std::string> LocalAssetManager::getRootFolder(const BaseItemDto& item) {
    auto components = getFolderComponents(item);
    if (components.empty())
        return std::nullopt;
    return components.front();
}

std::optional<std::string> LocalAssetManager::getSubtitleFilePath(const LocalItem& localItem,
                                                                  std::string_view originalFileName,
                                                                  const std::optional<std::string>& language,
                                                                  bool isForced, std::string_view codec) {
    const auto& localPath = localItem.localPath();
    if (!localPath || leavesItsFolder(*localPath))
        return std::nullopt;
    // For example, language "ENG", forced and codec "SRT" give ".eng.foreign.srt".
    std::string suffix;
    if (language)
        suffix += "." + lowercased(std::string_view(*language));
    if (isForced)
        suffix += ".foreign";
    suffix += "." + lowercased(codec);
    // The base name gives way first, so that language and codec stay in a name of bounded length.
    const auto room = kMaximumNameBytes > suffix.size() ? kMaximumNameBytes - suffix.size() : 0;
    // In order: drop the media file's extension, sanitise, cut to the room, append the suffix,
    // confine, then bound the whole name to 255 bytes.
    const auto fileName = boundedComponent(
        confinedComponent(truncatedToBytes(sanitizedComponent(withoutLastExtension(originalFileName)), room) + suffix));
    // A media path without "/" gives a bare file name. "/file.mkv" gives folder "/", which already
    // ends in "/", so the result is "/" plus the name.
    auto folder = folderOf(*localPath);
    if (folder.empty())
        return fileName;
    if (!folder.ends_with('/'))
        folder += '/';
    return folder + fileName;
}

std::string LocalAssetManager::getImageFilePath(std::string_view itemId, ImageType type, std::int64_t index) {
    // For example, itemId "4f2a", Primary and index 0 give the tail "_Primary_0" and the path
    // "/images/4f2a_Primary_0".
    const auto tail = "_" + std::string(name(type)) + "_" + std::to_string(index);
    // Only the id is cut, so the type and index survive in every name.
    const auto fileName = truncatedToBytes(itemId, kMaximumNameBytes - tail.size()) + tail;
    return joined({std::string(kImagesFolder), confinedComponent(fileName)});
}

void LocalAssetManager::deleteLocalFiles(const std::shared_ptr<LocalItem>& localItem) {
    deleteLocalFiles(localItem, OfflineDataController::shared());
}

void LocalAssetManager::deleteLocalFiles(const std::shared_ptr<LocalItem>& localItem, OfflineDataController& store) {
    if (!localItem)
        return;
    if (localItem->localPath())
        removeFile(*localItem->localPath());
    const auto& item = localItem->item();
    if (item && item->MediaSources)
        for (const auto& source : *item->MediaSources)
            if (source)
                for (const auto& stream : source->MediaStreams())
                    if (stream && stream->Path())
                        removeFile(*stream->Path());
    // Runs after the stream files go, since external subtitles lie in the same folder and would
    // keep it non-empty.
    if (localItem->localPath())
        removeEmptyFolders(*localItem->localPath());
    // Without the item's metadata there is nothing to name its artwork by, so only files and
    // folders are removed.
    if (!item)
        return;

    const ArtworkRemoval artwork(store, item->ServerId);
    const std::array<std::pair<ImageType, std::optional<std::string>>, 5> ownArtwork = {{
        {ImageType::Primary, item->primaryImageTag()},
        {ImageType::Logo, item->logoImageTag()},
        {ImageType::Art, item->artImageTag()},
        {ImageType::Banner, item->bannerImageTag()},
        {ImageType::Thumb, item->thumbImageTag()},
    }};
    for (const auto& [type, tag] : ownArtwork)
        if (tag)
            artwork.removeUnlessNeeded(item->Id, type);

    // The parent's images are considered only when no stored item still has this item's parent as
    // parent, season, series or album.
    if (item->ParentId && !artwork.hasChildren(*item->ParentId)) {
        const std::array<std::tuple<const std::optional<std::string>*, const std::optional<std::string>*, ImageType>, 3>
            parentArtwork = {{
                {&item->ParentThumbItemId, &item->ParentThumbImageTag, ImageType::Thumb},
                {&item->ParentLogoItemId, &item->ParentLogoImageTag, ImageType::Logo},
                {&item->ParentPrimaryImageItemId, &item->ParentPrimaryImageTag, ImageType::Primary},
            }};
        for (const auto& [ownerId, tag, type] : parentArtwork)
            if (*ownerId && *tag)
                artwork.removeUnlessNeeded(**ownerId, type);
    }
    // Series and album artwork need their tag, but season artwork is tried whenever a season id is
    // set.
    if (item->SeriesId && item->SeriesPrimaryImageTag)
        artwork.removeUnlessNeeded(*item->SeriesId, ImageType::Primary);
    if (item->AlbumId && item->AlbumPrimaryImageTag)
        artwork.removeUnlessNeeded(*item->AlbumId, ImageType::Primary);
    if (item->SeasonId)
        artwork.removeUnlessNeeded(*item->SeasonId, ImageType::Primary);
}

void LocalAssetManager::removeFile(std::string_view path) {
    const platform::PathResolver documents(platform::DataRoot::documents());
    const auto relative = relativeToDocuments(path);
    // A path that cannot be mapped into Documents, or that the resolver does not confine, has no
    // file.
    const auto file = relative ? documents.resolve(*relative) : std::nullopt;
    // Resolving to Documents itself (an empty relative path) is refused like an outside path, so
    // the root is never removed.
    if (!file || *file == documents.base()) {
        log("removeFile refused, outside Documents '" + printable(path) + "'", kCategory);
        return;
    }
    // A missing file, a folder or any other non-regular entry returns here without a log line.
    if (!platform::PathResolver::isRegularFile(*file))
        return;
    log("removeFile '" + printable(file->string()) + "'", kCategory);
    std::error_code error;
    // A `false` result with no error means nothing was there to remove; it is logged as "no such
    // file" so each failure has a message.
    if (!fs::remove(*file, error) || error) {
        if (!error)
            error = std::make_error_code(std::errc::no_such_file_or_directory);
        log("Error removing local file at path " + printable(file->string()) + " \n" + error.message(), kCategory);
    }
}

} // namespace quro
