/*
 * Checks what taking a downloaded item off the device deletes under Documents: its media, subtitle
 * and own artwork; shared parent artwork only once no stored row still shows it; and the folders
 * it leaves empty. Nothing reached through a directory link or lying outside Documents is deleted.
 * The fixture builds stored rows from RowFields through the controller and writes one-byte
 * placeholder files. Each step removes a row with deleteLocalItem and passes the returned row to
 * LocalAssetManager::deleteLocalFiles. The captured log shows which removals ran or were refused.
 */
#include "sync/LocalAssetManager.h"

#include "connection/FileSystem.h"
#include "platform/Log.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quro {
namespace {

namespace fs = std::filesystem;

// Every row and item uses this one server id, so rows are found by item id alone.
const std::string server = "server-1";

// Unset optionals stay absent on the item, so a row carries only the links and artwork its test
// names.
struct RowFields {
    std::string id;
    std::string type;
    bool isFolder = false;
    std::optional<std::string> localPath = std::nullopt;
    std::optional<std::string> subtitlePath = std::nullopt;
    std::map<std::string, std::string> imageTags = {};
    std::optional<std::string> parentId = std::nullopt;
    std::optional<std::string> seasonId = std::nullopt;
    std::optional<std::string> seriesId = std::nullopt;
    std::optional<std::string> albumId = std::nullopt;
    /// Owner of the parent Thumb, Logo and Primary images, all three with a tag.
    std::optional<std::string> parentImagesOf = std::nullopt;
};

class DownloadedFileRemoval : public ::testing::Test {
protected:
    // Series and album primary tags are set only when the matching id is given. The three
    // parent-image links share one owner and one tag. A subtitle path becomes the Path of a second
    // media stream. Rows are marked Completed and are not stored until saveContext.
    std::shared_ptr<LocalItem> addRow(const RowFields& fields) {
        auto item = std::make_shared<BaseItemDto>();
        item->Id = fields.id;
        item->ServerId = server;
        item->Type = fields.type;
        item->IsFolder = fields.isFolder;
        item->ImageTags = fields.imageTags;
        item->ParentId = fields.parentId;
        item->SeasonId = fields.seasonId;
        item->SeriesId = fields.seriesId;
        item->AlbumId = fields.albumId;
        if (fields.seriesId)
            item->SeriesPrimaryImageTag = "series-tag";
        if (fields.albumId)
            item->AlbumPrimaryImageTag = "album-tag";
        if (fields.parentImagesOf) {
            item->ParentThumbItemId = item->ParentLogoItemId = item->ParentPrimaryImageItemId = fields.parentImagesOf;
            item->ParentThumbImageTag = item->ParentLogoImageTag = item->ParentPrimaryImageTag = "parent-tag";
        }
        if (fields.subtitlePath)
            item->MediaSources = std::vector{MediaSourceInfo::initWithJson(
                R"({"MediaStreams":[{"Codec":"h264"},{"Codec":"srt","Path":")" + *fields.subtitlePath + R"("}]})")};
        auto row = controller.newLocalItem();
        row->setServerId(server);
        row->setItemId(fields.id);
        row->setStatus(SyncJobStatus::Completed);
        row->setLocalPath(fields.localPath);
        row->setItem(item);
        return row;
    }

    // The controller's own idea of Documents, so tests check the same place the deletion code
    // uses.
    static fs::path documents() { return FileSystem::rootDocsPath(); }

    static void touch(const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
    }
    // The leading slash is dropped because appending an absolute path with std::filesystem's /
    // would replace documents() rather than extend it.
    static void touchInDocuments(const std::string& path) { touch(documents() / path.substr(1)); }
    static bool existsInDocuments(const std::string& path) { return fs::exists(documents() / path.substr(1)); }

    /// Deletes the row from the store, as the page's bridge does, then its files.
    void takeOffDevice(const std::string& id) {
        // A null result means no row with that id was stored. The ASSERT then leaves only this
        // helper, and the caller's later checks still run.
        const auto deleted = controller.deleteLocalItem(server, id);
        ASSERT_NE(deleted, nullptr) << id;
        LocalAssetManager::deleteLocalFiles(deleted, controller);
    }

    // root is declared before controller, so it is built before the controller and destroyed after
    // it.
    testing::TestDataRoot root;
    platform::ScopedLogCapture logs;
    OfflineDataController controller;
};

// e1 has no Logo tag, so e1_Logo_0 stays. Season and series artwork goes only with the last
// episode that shows it.
TEST_F(DownloadedFileRemoval, SharedArtworkStaysWhileAStoredItemStillShowsIt) {
    // A series with two seasons; episodes show the series' thumb and logo and their season's
    // primary image as parent artwork.
    addRow({.id = "S", .type = "Series", .isFolder = true, .imageTags = {{"Primary", "s"}}});
    addRow({.id = "A", .type = "Season", .isFolder = true, .parentId = "S", .seriesId = "S"});
    addRow({.id = "B", .type = "Season", .isFolder = true, .parentId = "S", .seriesId = "S"});
    const auto episode = [&](const std::string& id, const std::string& season) {
        addRow({.id = id, .type = "Episode", .localPath = "/TV/Video/Show/" + id + ".mkv",
                .subtitlePath = "/TV/Video/Show/" + id + ".eng.srt", .imageTags = {{"Primary", "p"}, {"Thumb", "t"}},
                .parentId = season, .seasonId = season, .seriesId = "S", .parentImagesOf = "S"});
    };
    episode("e1", "A");
    episode("e2", "A");
    episode("e3", "B");
    // Rows are stored before any file exists, so the placeholders match stored rows.
    controller.saveContext();

    const std::vector<std::string> files = {
        "/TV/Video/Show/e1.mkv",    "/TV/Video/Show/e1.eng.srt", "/images/e1_Primary_0", "/images/e1_Thumb_0",
        "/TV/Video/Show/e2.mkv",    "/TV/Video/Show/e2.eng.srt", "/images/e2_Primary_0", "/TV/Video/Show/e3.mkv",
        "/images/e3_Primary_0",     "/images/A_Primary_0",       "/images/B_Primary_0",  "/images/S_Primary_0",
        "/images/S_Thumb_0",        "/images/S_Logo_0",          "/images/e1_Logo_0",
    };
    for (const auto& file : files)
        touchInDocuments(file);

    struct Step {
        std::string takenOff;
        std::vector<std::string> gone;
        std::vector<std::string> kept;
    };
    const std::vector<Step> steps = {
        {"e1",
         // The item's own artwork goes only for the tags it has (no Logo tag).
         {"/TV/Video/Show/e1.mkv", "/TV/Video/Show/e1.eng.srt", "/images/e1_Primary_0", "/images/e1_Thumb_0"},
         {"/images/e1_Logo_0", "/images/A_Primary_0", "/images/S_Thumb_0", "/images/S_Logo_0", "/images/S_Primary_0",
          "/TV/Video/Show/e2.mkv"}},
        // Season A is empty now, but episode e3 of season B still shows the series' thumb and logo.
        {"e2", {"/TV/Video/Show/e2.mkv", "/images/e2_Primary_0", "/images/A_Primary_0"},
         {"/images/S_Thumb_0", "/images/S_Logo_0", "/images/S_Primary_0", "/images/B_Primary_0"}},
        {"e3", {"/images/e3_Primary_0", "/images/B_Primary_0", "/images/S_Thumb_0", "/images/S_Logo_0",
                "/images/S_Primary_0"},
         {}},
    };
    // The checks add up across steps: each step sees what the earlier ones left.
    for (const auto& step : steps) {
        takeOffDevice(step.takenOff);
        for (const auto& file : step.gone)
            EXPECT_FALSE(existsInDocuments(file)) << "after " << step.takenOff << ": " << file;
        for (const auto& file : step.kept)
            EXPECT_TRUE(existsInDocuments(file)) << "after " << step.takenOff << ": " << file;
    }
    // Removals are logged with the full path under Documents.
    EXPECT_TRUE(logs.sink().contains("removeFile '" + (documents() / "TV/Video/Show/e1.mkv").string() + "'"));
}

// Each song's album id and album tag keep the album's artwork alive after the album's own row is
// gone. It goes with the last song.
TEST_F(DownloadedFileRemoval, AnAlbumsArtworkStaysWhileOneOfItsSongsRemains) {
    addRow({.id = "L", .type = "MusicAlbum", .isFolder = true, .imageTags = {{"Primary", "l"}}});
    addRow({.id = "s1", .type = "Audio", .localPath = "/Music/s1.mp3", .parentId = "L", .albumId = "L"});
    addRow({.id = "s2", .type = "Audio", .localPath = "/Music/s2.mp3", .parentId = "L", .albumId = "L"});
    controller.saveContext();
    touchInDocuments("/images/L_Primary_0");

    // The album's own record goes first: its artwork is also its songs' parent artwork.
    takeOffDevice("L");
    EXPECT_TRUE(existsInDocuments("/images/L_Primary_0"));
    takeOffDevice("s1");
    EXPECT_TRUE(existsInDocuments("/images/L_Primary_0"));
    takeOffDevice("s2");
    EXPECT_FALSE(existsInDocuments("/images/L_Primary_0"));
}

// Empty folders are removed upward from the deleted file, stopping at Documents, which is the ""
// entry in the kept lists. A linked folder and anything past it are never walked up through.
TEST_F(DownloadedFileRemoval, TheFoldersADeletedItemLeavesEmptyGoWithItAndNoOther) {
    addRow({.id = "e1", .type = "Episode", .localPath = "/TV/Show/Season 1/e1.mkv",
            .subtitlePath = "/TV/Show/Season 1/e1.eng.srt"});
    addRow({.id = "e2", .type = "Episode", .localPath = "/TV/Show/Season 2/e2.mkv"});
    // A folder on the way that is a link to another one inside Documents: what lies past it,
    // directly or further down, is not the path's to remove.
    addRow({.id = "m", .type = "Movie", .localPath = "/Video/Linked/m.mkv"});
    addRow({.id = "deep", .type = "Movie", .localPath = "/Video/Linked/Sub/Deeper/deep.mkv"});
    controller.saveContext();
    fs::create_directories(documents() / "Elsewhere");
    fs::create_directories(documents() / "Video");
    fs::create_directory_symlink(documents() / "Elsewhere", documents() / "Video" / "Linked");
    for (const auto* file : {"/TV/Show/Season 1/e1.mkv", "/TV/Show/Season 1/e1.eng.srt", "/TV/Show/Season 2/e2.mkv",
                             "/Video/Linked/m.mkv", "/Video/Linked/Sub/Deeper/deep.mkv"})
        touchInDocuments(file);

    struct Step {
        std::string takenOff;
        std::vector<std::string> gone;
        std::vector<std::string> kept;
    };
    const std::vector<Step> steps = {
        {"e1", {"/TV/Show/Season 1"}, {"/TV/Show/Season 2/e2.mkv"}},
        {"e2", {"/TV"}, {""}},
        {"m", {"/Video/Linked/m.mkv"}, {"/Elsewhere", "/Video/Linked", ""}},
        {"deep", {"/Video/Linked/Sub/Deeper/deep.mkv"}, {"/Elsewhere/Sub/Deeper", "/Video/Linked", ""}},
    };
    for (const auto& step : steps) {
        takeOffDevice(step.takenOff);
        for (const auto& path : step.gone)
            EXPECT_FALSE(fs::exists(fs::symlink_status(documents() / path.substr(1)))) << "after " << step.takenOff << ": " << path;
        for (const auto& path : step.kept)
            EXPECT_TRUE(fs::exists(fs::symlink_status(documents() / path.substr(std::min<std::size_t>(1, path.size())))))
                << "after " << step.takenOff << ": " << path;
    }
    EXPECT_TRUE(fs::is_symlink(documents() / "Video" / "Linked"));
}

// Each case is removed in turn; a line is expected from LocalAssetManager only when it removes a
// file.
TEST_F(DownloadedFileRemoval, RemovingAFileThatIsNotThereLogsNothing) {
    touchInDocuments("/Video/M/m.mkv");
    fs::create_directories(documents() / "Video" / "Folder");
    struct Case {
        std::string path;
        bool removes;
    };
    const std::vector<Case> cases = {
        {"/Video/M/missing.mkv", false},
        {"/Video/Folder", false},
        {(documents() / "Video/M/m.mkv").string(), true},
    };
    for (const auto& c : cases) {
        logs.sink().clear();
        LocalAssetManager::removeFile(c.path);
        EXPECT_EQ(logs.sink().messages("LocalAssetManager").size(), c.removes ? 1u : 0u) << c.path;
    }
    EXPECT_FALSE(existsInDocuments("/Video/M/m.mkv"));
    EXPECT_TRUE(fs::is_directory(documents() / "Video" / "Folder"));
}

// Each path must be refused with its log line and no removal. The list covers dot-dot escapes, a
// sibling whose name only starts like Documents, a link out, an embedded NUL, empty, "/", and
// Documents itself.
TEST_F(DownloadedFileRemoval, NothingOutsideDocumentsNorDocumentsItselfIsRemoved) {
    const auto outside = root.path() / "outside.txt";
    const auto sibling = root.path() / "Documents-old" / "x.txt";
    touch(outside);
    touch(sibling);
    fs::create_symlink(outside, documents() / "link.txt");
    const auto docs = documents().string();

    const std::vector<std::string> escaping = {
        "/../outside.txt",
        "../outside.txt",
        "/Video/../../outside.txt",
        docs + "/../outside.txt",
        docs + "-old/x.txt",
        "/link.txt",
        std::string("/outside.txt\0/x", 15),
        "",
        "/",
        docs,
    };
    for (const auto& path : escaping) {
        logs.sink().clear();
        LocalAssetManager::removeFile(path);
        EXPECT_TRUE(logs.sink().contains("removeFile refused, outside Documents")) << path;
        EXPECT_FALSE(logs.sink().contains("removeFile '")) << path;
    }
    // An absolute path elsewhere names a place inside Documents, where nothing lies.
    LocalAssetManager::removeFile(outside.string());

    // A stored row from a hostile page or server: its paths and ids lead nowhere outside.
    addRow({.id = "../../outside", .type = "Movie", .localPath = "/../outside.txt",
            .subtitlePath = docs + "/../outside.txt", .imageTags = {{"Primary", "p"}}, .parentId = "../..",
            .seasonId = "..", .seriesId = "/", .parentImagesOf = "../.."});
    takeOffDevice("../../outside");

    // Only these final checks show that neither the bare call nor the hostile row touched anything
    // outside, or removed the link or Documents.
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(sibling));
    EXPECT_TRUE(fs::is_symlink(documents() / "link.txt"));
    EXPECT_TRUE(fs::is_directory(documents()));
}

} // namespace
} // namespace quro
