/*
 * Tests FileSystem's path handling against the Documents folder of a fresh TestDataRoot. Relative
 * paths resolve under Documents; paths that climb out through ".." or a symlink, contain control
 * characters, or name Documents itself are refused with one log line. The cases cover deletion,
 * existence of regular files, directory creation, the prefix test isPathRelative, attributes, and
 * excludeFromBackup, which runs on the temp directory and on /dev/shm to reach more than one
 * filesystem. The fixture captures the log so each case can check its exact messages, and the sink
 * is cleared between cases.
 */
#include "connection/FileSystem.h"

#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/xattr.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace quro {
namespace {

namespace fs = std::filesystem;

class FileSystemTest : public ::testing::Test {
protected:
    // Reads DataRoot on each call, so it follows a root switched later in a test.
    fs::path docs() const { return platform::DataRoot::documents(); }
    fs::path data() const { return dataRoot_.path(); }
    // Creates the parent folders first; the default content makes a one-byte regular file.
    static void write(const fs::path& file, std::string_view content = "x") {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << content;
    }
    std::vector<std::string> lines() const { return capture_.sink().messages(); }

    testing::TestDataRoot dataRoot_;
    mutable platform::ScopedLogCapture capture_;
    FileSystem fileSystem_;
};

TEST_F(FileSystemTest, DeleteFileRemovesOnlyFilesAndEmptyFoldersInsideDocuments) {
    write(docs() / "a.txt");
    fs::create_directories(docs() / "empty");
    write(docs() / "full" / "x");
    write(data() / "settings-like.json");
    write(data() / "outside" / "secret");
    // A link inside Documents that points outside, so "out/secret" escapes without any "..".
    fs::create_directory_symlink(data() / "outside", docs() / "out");
    fs::create_directories(docs() / "locked-empty");
    write(docs() / "locked-full" / "x");
    // With no permissions at all, the empty folder must still be deletable and the full one must
    // survive.
    fs::permissions(docs() / "locked-empty", fs::perms::none);
    fs::permissions(docs() / "locked-full", fs::perms::none);

    struct Case {
        const char* name;
        std::string relative;
        bool deleted;
        fs::path survivor;     ///< must still exist afterwards (empty: none)
        std::string logLine;   ///< the one line expected, "" for none
    };
    // Refusals log the relative path as given, while deletions log the absolute path; each case
    // expects at most one line.
    const std::vector<Case> cases = {
        {"missing", "missing.txt", false, {}, ""},
        {"file", "a.txt", true, {}, "File deleted at " + (docs() / "a.txt").string()},
        {"empty folder", "empty", true, {}, "File deleted at " + (docs() / "empty").string()},
        {"folder with entries", "full", false, docs() / "full" / "x", ""},
        {"unreadable empty folder counts as empty", "locked-empty", true, {},
         "File deleted at " + (docs() / "locked-empty").string()},
        {"escaping with parent", "../settings-like.json", false, data() / "settings-like.json",
         "Path refused, outside Documents: ../settings-like.json"},
        {"escaping through a link", "out/secret", false, data() / "outside" / "secret",
         "Path refused, outside Documents: out/secret"},
        {"Documents itself", "", false, docs(), "Refusing to delete the Documents folder itself"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture_.sink().clear();
        EXPECT_EQ(fileSystem_.deleteFile(c.relative), c.deleted);
        if (c.deleted) {
            EXPECT_FALSE(fs::exists(docs() / c.relative));
        }
        if (!c.survivor.empty()) {
            EXPECT_TRUE(fs::exists(c.survivor));
        }
        if (c.logLine.empty()) {
            EXPECT_TRUE(lines().empty()) << lines().front();
        } else {
            EXPECT_EQ(lines(), std::vector<std::string>{c.logLine});
        }
    }

    // Readable or not, a folder with entries stays.
    capture_.sink().clear();
    // Checked outside the table because the folder's permissions have to be restored before its
    // child can be looked at.
    EXPECT_FALSE(fileSystem_.deleteFile("locked-full"));
    // Without search permission on the folder, the stat behind fs::exists on its child would fail,
    // so permissions come back first.
    fs::permissions(docs() / "locked-full", fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(docs() / "locked-full" / "x"));
}

TEST_F(FileSystemTest, FileExistsOnlyForRegularFiles) {
    write(docs() / "a.txt");
    fs::create_directories(docs() / "dir");
    fs::create_symlink(docs() / "a.txt", docs() / "link");
    fs::create_directory_symlink(docs() / "dir", docs() / "dirlink");
    write(data() / "outside.txt");
    // A FIFO and a bound Unix socket exist on disk but are not regular files, and neither is a
    // link to the FIFO.
    ASSERT_EQ(::mkfifo((docs() / "fifo").c_str(), 0600), 0);
    fs::create_symlink(docs() / "fifo", docs() / "fifolink");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto socketPath = (docs() / "socket").string();
    // The zero-initialized address supplies the terminating NUL, so the path must be strictly
    // shorter than sun_path.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Only a regular file, or a link that resolves to one, answers true; directories, links to
    // them, special files, missing paths and escaping paths answer false.
    std::vector<std::pair<const char*, bool>> cases = {
        {"a.txt", true},  {"link", true},    {"dir", false},
        {"dirlink", false}, {"missing", false}, {"../outside.txt", false},
        {"fifo", false}, {"fifolink", false}, {"socket", false},
    };
    // Only a privileged test can make a device node.
    if (::mknod((docs() / "device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0)
        cases.push_back({"device", false});
    for (const auto& [relative, exists] : cases) {
        SCOPED_TRACE(relative);
        EXPECT_EQ(fileSystem_.fileExists(relative), exists);
    }
    ::close(listener);
}

TEST_F(FileSystemTest, APathWithAControlCharacterIsRefusedNotRewritten) {
    write(docs() / "a?b.txt");
    // Newline, 0x01, DEL and tab are each refused with one log line and no path. The literals are
    // split after the hex escape so the following "b" is not read as another hex digit.
    for (const std::string& relative : {std::string("a\nb.txt"), std::string("a\x01" "b.txt"), std::string("a\x7f" "b.txt"),
                                       std::string("a\tb.txt")}) {
        SCOPED_TRACE(relative);
        capture_.sink().clear();
        EXPECT_EQ(FileSystem::getFileSystemPath(relative), std::nullopt);
        ASSERT_EQ(lines().size(), 1u);
        EXPECT_TRUE(lines()[0].starts_with("Path refused, control character: ")) << lines()[0];
    }
    // A literal "?" resolves normally, and non-ASCII UTF-8 passes through unchanged.
    EXPECT_EQ(FileSystem::getFileSystemPath("a?b.txt"), (docs() / "a?b.txt").string());
    EXPECT_EQ(FileSystem::getFileSystemPath("Café ★.txt"), (docs() / "Café ★.txt").string());
}

TEST_F(FileSystemTest, CreateDirectoryMakesParentsAndAcceptsAnExistingFolder) {
    const auto nested = docs() / "a" / "b" / "c";
    EXPECT_TRUE(fileSystem_.createDirectory("a/b/c"));
    EXPECT_TRUE(fs::is_directory(nested));
    // Creating an existing folder succeeds again and logs success again, which gives the two
    // identical lines.
    EXPECT_TRUE(fileSystem_.createDirectory("a/b/c"));
    EXPECT_EQ(lines(), (std::vector<std::string>(2, "Create Directory successful at path: " + nested.string())));

    capture_.sink().clear();
    write(docs() / "plain");
    // A regular file in the way fails both becoming a folder and getting a folder below it; only
    // the first log line's prefix is checked.
    EXPECT_FALSE(fileSystem_.createDirectory("plain"));
    EXPECT_FALSE(fileSystem_.createDirectory("plain/below"));
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_TRUE(lines()[0].starts_with("Create Directory Error at path " + (docs() / "plain").string() + ": --- "))
        << lines()[0];

    // The escaping path is refused before anything is created outside Documents.
    EXPECT_FALSE(fileSystem_.createDirectory("../escaped"));
    EXPECT_FALSE(fs::exists(data() / "escaped"));
}

TEST_F(FileSystemTest, IsPathRelativeIsAPlainPrefixTestOnTheDocumentsPath) {
    const std::string root = FileSystem::rootDocsPath();
    EXPECT_EQ(root, docs().string());
    // The answer is false whenever the string starts with the Documents path, including the root
    // itself and a sibling such as root-other. Every other absolute path, any relative string and
    // the empty string answer true.
    const std::vector<std::pair<std::string, bool>> cases = {
        {root + "/a.txt", false},
        {root, false},
        {root + "-other/a.txt", false},
        {"/etc/passwd", true},
        {(data() / "Library" / "a.txt").string(), true},
        {"a/b.txt", true},
        {"", true},
    };
    for (const auto& [path, relative] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(FileSystem::isPathRelative(path), relative);
    }
}

TEST_F(FileSystemTest, PathsFollowTheCurrentDataRoot) {
    EXPECT_EQ(FileSystem::getFileSystemPath("x/y.txt"), (docs() / "x" / "y.txt").string());
    // A new TestDataRoot switches the current root, and both rootDocsPath and getFileSystemPath
    // follow it on their next call.
    testing::TestDataRoot other;
    EXPECT_EQ(FileSystem::rootDocsPath(), (other.path() / "Documents").string());
    EXPECT_EQ(FileSystem::getFileSystemPath("x/y.txt"), (other.path() / "Documents" / "x" / "y.txt").string());
}

TEST_F(FileSystemTest, GetFileAttributesDescribesTheItemItself) {
    write(docs() / "five.txt", "12345");
    // The mode is set explicitly so the umask cannot change the expected 0640.
    fs::permissions(docs() / "five.txt", fs::perms(0640));
    const timespec times[2] = {{1577836800, 0}, {1577836800, 500000000}}; // 2020-01-01 00:00:00.5 UTC
    // Access time comes first and modification time second; the extra half second checks that the
    // modification date keeps sub-second precision, giving 1577836800.5.
    ASSERT_EQ(::utimensat(AT_FDCWD, (docs() / "five.txt").c_str(), times, 0), 0);
    fs::create_directories(docs() / "dir");
    fs::create_symlink(docs() / "five.txt", docs() / "link");

    const auto file = fileSystem_.getFileAttributes("five.txt");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->size, 5u);
    EXPECT_EQ(file->type, FileAttributes::Type::Regular);
    EXPECT_EQ(file->permissions, 0640u);
    EXPECT_DOUBLE_EQ(file->modificationDate.secondsSince1970(), 1577836800.5);
    // A creation time is only checked when the filesystem reports one; it is the file's real
    // creation, later than the backdated modification time.
    if (file->creationDate) {
        EXPECT_GT(file->creationDate->secondsSince1970(), file->modificationDate.secondsSince1970());
    }

    EXPECT_EQ(fileSystem_.getFileAttributes("dir")->type, FileAttributes::Type::Directory);
    // The link is described as itself rather than its target, so the lookup does not follow
    // symlinks.
    EXPECT_EQ(fileSystem_.getFileAttributes("link")->type, FileAttributes::Type::SymbolicLink);
}

TEST_F(FileSystemTest, GetFileAttributesOfAMissingPathLogsAndAnswersNone) {
    EXPECT_EQ(fileSystem_.getFileAttributes("missing"), std::nullopt);
    // The system's reason, in the desktop's language.
    EXPECT_EQ(lines(), std::vector<std::string>{"File Attributes Error for item at path " +
                                                (docs() / "missing").string() + ": --- " +
                                                std::generic_category().message(ENOENT)});
    capture_.sink().clear();
    // The escaping path is refused before any lookup, so only the refusal line is logged.
    EXPECT_EQ(fileSystem_.getFileAttributes("../settings.json"), std::nullopt);
    EXPECT_EQ(lines(), std::vector<std::string>{"Path refused, outside Documents: ../settings.json"});
}

// A data root below a chosen parent folder, so the attribute is tried on that folder's filesystem.
class ScopedDataRootIn {
public:
    // A random suffix keeps roots apart, and the previous root is saved so the destructor can
    // restore it.
    explicit ScopedDataRootIn(const fs::path& parent)
        : path_(parent / ("quro-test-" + std::to_string(std::random_device{}()))), previous_(platform::DataRoot::path()) {
        fs::create_directories(path_);
        platform::DataRoot::set(path_);
    }
    // Restores the root before removing the folder; errors are ignored so cleanup never throws
    // from a destructor.
    ~ScopedDataRootIn() {
        platform::DataRoot::set(previous_);
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    fs::path previous_;
};

// Reads into an 8-byte buffer; a missing attribute or any error gives the empty string, which is
// what an untouched file should show.
std::string xattrOf(const fs::path& file) {
    char value[8] = {};
    const auto size = ::getxattr(file.c_str(), "user.quro.excludeFromBackup", value, sizeof value);
    return size < 0 ? std::string() : std::string(value, static_cast<std::size_t>(size));
}

std::string fileUrl(const fs::path& file) {
    std::unique_ptr<gchar, decltype(&g_free)> url(g_filename_to_uri(file.c_str(), nullptr, nullptr), &g_free);
    return url.get();
}

class ExcludeFromBackupTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ExcludeFromBackupTest, SetsTheUserAttributeOnFilesInsideTheDataRoot) {
    // An empty parameter means the system temp directory; any other value is used as the parent
    // folder directly.
    const fs::path parent = std::string(GetParam()).empty() ? fs::temp_directory_path() : fs::path(GetParam());
    if (!fs::is_directory(parent))
        GTEST_SKIP() << parent << " does not exist";
    ScopedDataRootIn root(parent);
    const auto file = platform::DataRoot::documents() / "with space.mp3";
    std::ofstream(file) << "x";
    // Probes support with a throwaway attribute and skips where the filesystem refuses user
    // attributes.
    if (::setxattr(file.c_str(), "user.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << parent << " refuses user attributes: " << std::error_code(errno, std::generic_category()).message();

    platform::ScopedLogCapture capture;
    // A file URL is accepted for a file and a plain path for a folder, and neither success logs
    // anything.
    EXPECT_TRUE(FileSystem::excludeFromBackup(fileUrl(file)));
    EXPECT_EQ(xattrOf(file), "1");

    const auto folder = platform::DataRoot::caches();
    EXPECT_TRUE(FileSystem::excludeFromBackup(folder.string()));
    EXPECT_EQ(xattrOf(folder), "1");
    EXPECT_TRUE(capture.sink().messages().empty());

    const auto outsider = parent / ("quro-outsider-" + std::to_string(std::random_device{}()));
    std::ofstream(outsider) << "x";
    // Each entry must be refused: a file outside the data root, a missing file, a non-file URL,
    // and a URL that climbs out of Documents with ".." to the outsider. Each logs exactly one
    // failure line.
    const std::vector<std::string> refused = {
        fileUrl(outsider),
        fileUrl(platform::DataRoot::documents() / "missing"),
        "http://example.invalid/a.mp3",
        fileUrl(platform::DataRoot::documents() / ".." / ".." / outsider.filename()),
    };
    for (const auto& url : refused) {
        SCOPED_TRACE(url);
        capture.sink().clear();
        EXPECT_FALSE(FileSystem::excludeFromBackup(url));
        ASSERT_EQ(capture.sink().messages().size(), 1u);
        EXPECT_TRUE(capture.sink().messages()[0].starts_with("Failed to exclude url from iCloud backup "));
    }
    // The outsider reached through ".." stays untouched, so the check is made on the resolved path
    // rather than the URL text.
    EXPECT_EQ(xattrOf(outsider), "");
    fs::remove(outsider);
}

// Gives the instances alphanumeric names, because the parameters themselves are paths and cannot
// serve as gtest names.
INSTANTIATE_TEST_SUITE_P(Filesystems, ExcludeFromBackupTest, ::testing::Values("", "/dev/shm"),
                         [](const auto& info) { return std::string(info.param).empty() ? "TempDir" : "DevShm"; });

} // namespace
} // namespace quro
