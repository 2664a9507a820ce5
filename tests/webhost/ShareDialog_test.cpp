/*
 * Checks the share dialog's helpers. shareTargets picks which targets to offer from what a
 * ShareContent holds and whether email is available. shareEmail turns content into a subject, a
 * body and attachments. saveSharedFiles copies staged files into a chosen folder. The saving tests
 * build a StagedFile inside a per-test data root, then check the names and modes of the copies.
 */
#include "webhost/ShareDialog.h"

#include "platform/PrivateFiles.h"
#include "support/ScopedUmask.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace quro {
namespace {

namespace fs = std::filesystem;

TEST(ShareDialog, OffersTheTargetsThatFitWhatIsShared) {
    ShareContent textOnly;
    textOnly.text = "Look";
    ShareContent filesOnly;
    filesOnly.files.push_back({"/tmp/a.png", true, true});
    ShareContent nothing;
    // Holds each content by reference; the three ShareContent objects above outlive the table. Per
    // the cases, text alone offers "copy", and "email" is added only when the flag is true. Files
    // offer "save", "open" and "email" in that order, and empty content offers nothing.
    const struct {
        const char* name;
        const ShareContent& content;
        bool email;
        std::vector<std::string> targets;
    } cases[] = {
        {"text", textOnly, false, {"copy"}},
        {"text with a portal", textOnly, true, {"copy", "email"}},
        {"files", filesOnly, true, {"save", "open", "email"}},
        {"nothing", nothing, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shareTargets(c.content, c.email), c.targets);
    }
}

TEST(ShareDialog, TheEmailCarriesSubjectTextLinkAndFiles) {
    ShareContent content;
    content.text = "Look";
    content.link = "https://example.org/";
    content.subject = "A film";
    content.files.push_back({"/tmp/a.png", true, true});
    const auto email = shareEmail(content);
    EXPECT_EQ(email.subject, "A film");
    // Text and link are joined by a single newline; the subject travels apart, and each file path
    // becomes an attachment.
    EXPECT_EQ(email.body, "Look\nhttps://example.org/");
    EXPECT_EQ(email.attachments, std::vector<fs::path>{"/tmp/a.png"});
}

/// A staged file "file.png" that holds "new", and an empty folder to save it in.
struct StagedFile {
    StagedFile() {
        fs::create_directories(source.parent_path());
        // The folder starts empty, so each test controls what already lies in it.
        fs::create_directories(folder);
        std::ofstream(source) << "new";
    }

    testing::TestDataRoot root;
    const fs::path source = root.path() / "staged" / "file.png";
    const fs::path folder = root.path() / "Pictures";
};

TEST(ShareDialog, SavingNeverOverwritesAFileInTheChosenFolder) {
    const StagedFile staged;
    std::ofstream(staged.folder / "file.png") << "old";
    // Both entries name the same source, so the second copy must also avoid the first copy's new
    // name: with file.png taken, they become file-2.png and file-3.png.
    const auto written = saveSharedFiles({{staged.source, true, true}, {staged.source, true, true}}, staged.folder);
    EXPECT_EQ(written, (std::vector<fs::path>{staged.folder / "file-2.png", staged.folder / "file-3.png"}));
    std::ifstream old(staged.folder / "file.png");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old");
}

TEST(ShareDialog, ASavedCopyIsTheUsersFileWithTheModeTheirFilesGet) {
    const StagedFile staged;
    // The source is owner read and write only, and the umask below is 077, so a copy whose mode
    // equals userFileMode shows the mode is set explicitly.
    fs::permissions(staged.source, fs::perms::owner_read | fs::perms::owner_write);
    const auto written = [&] {
        // As in the application, which makes every file private.
        const testing::ScopedUmask privateFiles(077);
        // The umask is restored when privateFiles leaves the lambda, before any check runs.
        return saveSharedFiles({{staged.source, true, true}}, staged.folder);
    }();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(static_cast<mode_t>(fs::status(written.front()).permissions()), platform::userFileMode());
}

} // namespace
} // namespace quro
