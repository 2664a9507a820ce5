/*
 * Builds a small tree under a fresh test root and checks that PathResolver confines answers to its
 * base folder. The tree holds files, links that stay inside the base, leave it or point at
 * nothing, and a sibling folder whose name starts with the base's. resolve takes relative text as
 * it is, resolvePercentEncoded decodes it once first, and contains judges a full path. Every
 * answer is compared against a path relative to the root. Further tests cover a base named through
 * a link, the BaseLink choice for a base that is itself a link, and isRegularFile.
 */
#include "platform/PathResolver.h"

#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quro::platform {
namespace {

namespace fs = std::filesystem;

// root/
//   base/a.txt, base/dir/b.txt
//   base/inlink -> base/dir         (stays inside)
//   base/out -> root/outside        (leaves the base)
//   base/dangling -> root/nowhere   (points at nothing)
//   base-other/secret               (shares the base's name as a text prefix)
//   outside/secret
class PathResolverTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so each test gets its own tree. Each link is made
    // after its target exists, except dangling, whose target root/nowhere is never created.
    void SetUp() override {
        fs::create_directories(base() / "dir");
        fs::create_directories(root() / "base-other");
        fs::create_directories(root() / "outside");
        write(base() / "a.txt");
        write(base() / "dir" / "b.txt");
        write(root() / "base-other" / "secret");
        write(root() / "outside" / "secret");
        fs::create_directory_symlink(base() / "dir", base() / "inlink");
        fs::create_directory_symlink(root() / "outside", base() / "out");
        fs::create_symlink(root() / "nowhere", base() / "dangling");
    }

    static void write(const fs::path& file) { std::ofstream(file) << "x"; }
    fs::path root() const { return dataRoot_.path(); }
    fs::path base() const { return root() / "base"; }

    testing::TestDataRoot dataRoot_;
};

enum class Call { Decoded, PercentEncoded, Contains };

struct Case {
    const char* name;
    Call call;
    std::string input;      ///< relative text; for Contains, a path relative to the root
    const char* expected;   ///< answer relative to the root, nullptr when refused
};

TEST_F(PathResolverTest, ResolvesInsideAndRefusesEveryEscape) {
    using namespace std::string_literals;
    // "parent that would stay inside" shows that any .. component is refused even where it would
    // lead back into the base. "decoded once only" shows that %252e becomes %2e and is then kept
    // as literal text, not decoded again.
    const std::vector<Case> cases = {
        {"plain name", Call::Decoded, "a.txt", "base/a.txt"},
        {"nested", Call::Decoded, "dir/b.txt", "base/dir/b.txt"},
        {"not yet existing", Call::Decoded, "new/c.txt", "base/new/c.txt"},
        {"dot and double slash dropped", Call::Decoded, "./dir//b.txt", "base/dir/b.txt"},
        {"empty names the base", Call::Decoded, "", "base"},
        {"dot names the base", Call::Decoded, ".", "base"},
        {"parent", Call::Decoded, "..", nullptr},
        {"parent after a name", Call::Decoded, "a/../../x", nullptr},
        {"parent that would stay inside", Call::Decoded, "dir/../a.txt", nullptr},
        {"sibling through parent", Call::Decoded, "../base-other/secret", nullptr},
        {"encoded parent", Call::PercentEncoded, "%2e%2e", nullptr},
        {"encoded parent and slash", Call::PercentEncoded, "..%2Foutside%2Fsecret", nullptr},
        {"encoded text taken literally when not decoding", Call::Decoded, "%2e%2e", "base/%2e%2e"},
        {"decoded once only", Call::PercentEncoded, "%252e%252e", "base/%2e%2e"},
        {"encoded name", Call::PercentEncoded, "dir/b%2Etxt", "base/dir/b.txt"},
        {"malformed escape", Call::PercentEncoded, "a%2", nullptr},
        {"non-hex escape", Call::PercentEncoded, "a%zz", nullptr},
        {"NUL", Call::Decoded, "a.txt\0.jpg"s, nullptr},
        {"encoded NUL", Call::PercentEncoded, "a.txt%00.jpg", nullptr},
        {"absolute path", Call::Decoded, "/etc/passwd", nullptr},
        {"absolute path encoded", Call::PercentEncoded, "%2Fetc%2Fpasswd", nullptr},
        {"symlink out of the base", Call::Decoded, "out/secret", nullptr},
        {"symlink out of the base itself", Call::Decoded, "out", nullptr},
        {"dangling symlink", Call::Decoded, "dangling", nullptr},
        {"below a dangling symlink", Call::Decoded, "dangling/x", nullptr},
        {"symlink inside the base", Call::Decoded, "inlink/b.txt", "base/inlink/b.txt"},
        {"contains: sibling with the base as text prefix", Call::Contains, "base-other/secret", nullptr},
        {"contains: the base", Call::Contains, "base", "base"},
        {"contains: file below", Call::Contains, "base/dir/b.txt", "base/dir/b.txt"},
        {"contains: parent component", Call::Contains, "base/dir/../a.txt", nullptr},
        {"contains: through a link out", Call::Contains, "base/out/secret", nullptr},
    };

    const PathResolver resolver(base());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.call == Call::Contains) {
            // contains takes a full path, so the root is put in front here, while resolve takes
            // text relative to the base.
            EXPECT_EQ(resolver.contains(root() / c.input), c.expected != nullptr);
            continue;
        }
        const auto answer = c.call == Call::Decoded ? resolver.resolve(c.input)
                                                    : resolver.resolvePercentEncoded(c.input);
        if (c.expected) {
            // ASSERT ends the test when there is no answer, so the dereference below never reads
            // an empty optional.
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(*answer, root() / c.expected);
        } else {
            // The streamed text is evaluated only when the expectation fails, that is when answer
            // holds a path, so the message shows the path that was wrongly accepted.
            EXPECT_FALSE(answer.has_value()) << *answer;
        }
    }
}

TEST_F(PathResolverTest, BaseGivenThroughALinkStillConfines) {
    fs::create_directory_symlink(base(), root() / "baselink");
    const PathResolver resolver(root() / "baselink");
    // The answer keeps the baselink spelling rather than the folder it leads to.
    EXPECT_EQ(resolver.resolve("dir/b.txt"), root() / "baselink" / "dir" / "b.txt");
    // out still leads outside the real base, so naming the base through a link does not loosen the
    // confinement.
    EXPECT_EQ(resolver.resolve("out/secret"), std::nullopt);
}

TEST_F(PathResolverTest, ABaseThatIsItselfALinkResolvesNothingWhereLinksAreRefused) {
    // linkedbase is a link to outside, a folder outside base.
    fs::create_directory_symlink(root() / "outside", root() / "linkedbase");
    using BaseLink = PathResolver::BaseLink;
    struct LinkCase {
        const char* name;
        const char* base;
        BaseLink baseLink;
        const char* relative;
        const char* expected; ///< relative to the root, nullptr when refused
    };
    // Under refused, a base that is itself a link yields nothing, not even for the empty text that
    // names the base. Under followed the same base is accepted and answers keep the link's
    // spelling. A real base behaves as in the other tests.
    const LinkCase cases[] = {
        {"a real base, links refused", "base", BaseLink::refused, "dir/b.txt", "base/dir/b.txt"},
        {"a real base, links refused, the base", "base", BaseLink::refused, "", "base"},
        {"a link out of the base still refused below it", "base", BaseLink::refused, "out/secret", nullptr},
        {"a linked base, links refused", "linkedbase", BaseLink::refused, "secret", nullptr},
        {"a linked base, links refused, the base", "linkedbase", BaseLink::refused, "", nullptr},
        {"a linked base, links followed", "linkedbase", BaseLink::followed, "secret", "linkedbase/secret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PathResolver resolver(root() / c.base, c.baseLink);
        const auto answer = resolver.resolve(c.relative);
        // None of these relative texts holds a percent sign, so decoding changes nothing and both
        // calls must agree.
        const auto encodedAnswer = resolver.resolvePercentEncoded(c.relative);
        if (c.expected) {
            EXPECT_EQ(answer, root() / c.expected);
            EXPECT_EQ(encodedAnswer, root() / c.expected);
        } else {
            EXPECT_EQ(answer, std::nullopt);
            EXPECT_EQ(encodedAnswer, std::nullopt);
        }
        // contains must agree with resolve for the same full path, including the empty relative
        // part that names the base.
        EXPECT_EQ(resolver.contains(root() / c.base / c.relative), c.expected != nullptr);
    }
}

TEST_F(PathResolverTest, OnlyRegularFilesCountAsRegular) {
    // A named pipe exists on disk but is neither a regular file nor a folder.
    ASSERT_EQ(::mkfifo((base() / "pipe").c_str(), 0600), 0);
    fs::create_symlink(base() / "a.txt", base() / "filelink");
    // filelink counts because its target is a regular file, and dangling does not because its
    // target is missing, so links are followed before the type is judged.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"a.txt", true}, {"filelink", true}, {"dir", false},
        {"pipe", false}, {"missing", false}, {"dangling", false},
    };
    for (const auto& [name, regular] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(PathResolver::isRegularFile(base() / name), regular);
    }
}

} // namespace
} // namespace quro::platform
