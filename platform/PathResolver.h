// Confines paths that come from outside (the page, a server, the network) to one base folder.
//
// Every component that turns an outside path into a file to read, write, serve or delete goes
// through this resolver; nothing else joins outside text to a folder. Typical uses:
//
//     PathResolver documents(DataRoot::documents());
//     if (auto file = documents.resolve(relativePath)) { ... use *file ... }
//
//     // The loopback HTTP server, for the part of a URL path after "/Documents/":
//     auto file = documents.resolvePercentEncoded(rest);
//     if (!file || !PathResolver::isRegularFile(*file)) { ... answer 404 ... }
//
// What is refused (the answer is none):
// - a NUL character, before or after decoding;
// - a malformed percent escape, when decoding was asked for;
// - an absolute path ("/etc/passwd"): outside paths are relative to the base;
// - any ".." component, even one that would stay inside ("a/../b"): an outside caller has no
//   reason to write one, and refusing it leaves nothing to get wrong;
// - a path that, once every symbolic link in it is followed, is not the base or below it. The
//   test compares whole path components of the canonical forms of both the base and the candidate,
//   so "/base-other" is not inside "/base", and a link inside the base that points out of it is
//   refused;
// - a path through a dangling symbolic link: where it points cannot be checked, and creating a
//   file there would land wherever the link points.
//
// - with BaseLink::refused, anything at all while the base itself (its last component) is a
//   symbolic link: a folder that lives inside one of ours, as Documents inside the data root,
//   would otherwise confine paths to wherever its link points.
//
// The empty path and "." name the base itself. Callers that must not act on the folder itself
// (deleting, serving) compare the answer with `base()` or test `isRegularFile`.
//
// The base is opened and canonicalised once, when the resolver is made, so that a request costs
// one kernel-confined open (openat2 beneath the base) in the common case; anything that open does
// not settle (a missing file, an absolute link, a kernel without openat2) takes the full check.
// A base that does not exist yet is canonicalised again on every call until it does.
//
// The answer is the base joined with the cleaned components (symbolic links kept, "." and empty
// components dropped), so that deleting a link removes the link and not its target. A link that
// is replaced between the check and the use can still move the target; the resolver narrows what
// outside text can name, it does not lock the folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quro::platform {

class PathResolver {
public:
    /// Whether the base may be a symbolic link: a folder the user chose may, one that the
    /// application keeps inside its own may not (it is looked at on every call).
    enum class BaseLink { followed, refused };

    /// `base` should be absolute; it need not exist yet (nothing below it resolves until it does).
    explicit PathResolver(std::filesystem::path base, BaseLink baseLink = BaseLink::followed);

    const std::filesystem::path& base() const { return base_; }

    /// `relative` is already decoded text (a file name or a relative path from a message).
    /// Answers the absolute path inside the base, or none when the path is refused (see above).
    std::optional<std::filesystem::path> resolve(std::string_view relative) const;

    /// As `resolve`, for text still carrying URL percent escapes (a URL path): decodes them exactly
    /// once, then applies every rule to the decoded text, so "%2e%2e" is refused like "..", and
    /// "%252e" stays the literal name "%2e".
    std::optional<std::filesystem::path> resolvePercentEncoded(std::string_view encoded) const;

    /// True when `absolute` is the base or lies below it once symbolic links are followed, by the
    /// same rules as `resolve` (no NUL, no ".." component, no dangling link on the way).
    bool contains(const std::filesystem::path& absolute) const;

    /// Decodes "%XX" escapes once ("+" stays "+"); none for a malformed escape.
    static std::optional<std::string> percentDecode(std::string_view encoded);

    /// True when `path` names a regular file, following symbolic links (which `resolve` has
    /// already checked). Serving and deleting on behalf of outside callers is allowed for regular
    /// files only: never for folders, devices, sockets or pipes.
    static bool isRegularFile(const std::filesystem::path& path);

private:
    struct OpenBase;

    bool containsBelowBase(const std::filesystem::path& relative) const;
    bool baseIsRefusedLink() const;
    std::optional<std::filesystem::path> canonicalBase() const;

    std::filesystem::path base_;
    BaseLink baseLink_;
    std::shared_ptr<const OpenBase> open_; ///< shared so copies of a route's resolver stay cheap
};

} // namespace quro::platform
