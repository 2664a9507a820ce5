/*
 * Turns outside relative paths into absolute ones under one base folder. resolve cleans the text
 * component by component and tries a kernel-confined open beneath the base's directory descriptor.
 * Only when that open fails does it fall back to contains, which canonicalises both sides and
 * compares whole components. OpenBase holds the descriptor and the canonical base; it is made once
 * and shared by copies.
 */
#include "platform/PathResolver.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace quro::platform {

namespace fs = std::filesystem;

namespace {

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Answers -1 for any character that is not a hex digit, which percentDecode treats as a malformed
// escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Drops the empty last component a trailing separator leaves, so "/base/" becomes "/base"; a root
// alone has no relative path and stays as it is.
fs::path withoutTrailingSeparator(fs::path path) {
    if (path.has_relative_path() && path.filename().empty())
        return path.parent_path();
    return path;
}

// Whole components, so "/base-other" is not within "/base".
bool isWithin(const fs::path& parent, const fs::path& child) {
    auto next = child.begin();
    for (const auto& part : parent) {
        if (part.empty())
            continue;
        if (next == child.end() || *next != part)
            return false;
        ++next;
    }
    return true;
}

// weakly_canonical leaves a dangling link unresolved, which would pass the containment test while
// pointing anywhere.
bool passesOnlyLiveLinks(const fs::path& absolute) {
    fs::path prefix;
    for (const auto& part : absolute) {
        prefix /= part;
        std::error_code error;
        const auto own = fs::symlink_status(prefix, error);
        // The first missing component ends the walk, since nothing past it exists to be a link;
        // any other error refuses the path, as does a link whose target is missing.
        if (own.type() == fs::file_type::not_found)
            return true;
        if (error)
            return false;
        if (own.type() == fs::file_type::symlink) {
            const auto target = fs::status(prefix, error);
            if (error || target.type() == fs::file_type::not_found)
                return false;
        }
    }
    return true;
}

std::optional<fs::path> realPath(const fs::path& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer))
        return std::nullopt;
    return fs::path(buffer);
}

} // namespace

struct PathResolver::OpenBase {
    int fd = -1;
    std::optional<fs::path> canonical;

    // A base missing at construction leaves fd at -1 and canonical empty. The fast path then stays
    // off for this resolver, while canonicalBase retries on each call.
    explicit OpenBase(const fs::path& base)
        : fd(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), canonical(realPath(base)) {}
    ~OpenBase() {
        if (fd >= 0)
            ::close(fd);
    }
    OpenBase(const OpenBase&) = delete;
    OpenBase& operator=(const OpenBase&) = delete;
};

PathResolver::PathResolver(fs::path base, BaseLink baseLink) : baseLink_(baseLink) {
    std::error_code error;
    auto absolute = fs::absolute(base, error);
    base_ = withoutTrailingSeparator((error ? base : absolute).lexically_normal());
    open_ = std::make_shared<const OpenBase>(base_);
}

// The kernel walks the path beneath the base's directory and fails rather than leave it; success
// also means every link on the way, the last one included, points at something.
bool PathResolver::containsBelowBase(const fs::path& relative) const {
    // An empty relative path names the base itself and is left to the full check.
    if (open_->fd < 0 || relative.empty())
        return false;
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, open_->fd, relative.c_str(), &how, sizeof how);
    if (fd < 0)
        return false;
    ::close(static_cast<int>(fd));
    return true;
}

bool PathResolver::baseIsRefusedLink() const {
    std::error_code error;
    return baseLink_ == BaseLink::refused && fs::is_symlink(fs::symlink_status(base_, error));
}

std::optional<fs::path> PathResolver::canonicalBase() const {
    if (open_->canonical)
        return open_->canonical;
    std::error_code error;
    // Reached only while the base could not be canonicalised at construction, so each call tries
    // again.
    auto canonical = fs::weakly_canonical(base_, error);
    if (error)
        return std::nullopt;
    return canonical;
}

std::optional<fs::path> PathResolver::resolve(std::string_view relative) const {
    if (hasNul(relative) || baseIsRefusedLink())
        return std::nullopt;
    const fs::path given{std::string(relative)};
    if (given.has_root_directory() || given.is_absolute())
        return std::nullopt;
    fs::path joined = base_;
    fs::path below;
    // Components are copied one by one, so "." and empty ones vanish and any ".." refuses the
    // whole path. below holds the same components without the base, for openat2.
    for (const auto& part : given) {
        if (part == "..")
            return std::nullopt;
        if (part.empty() || part == ".")
            continue;
        joined /= part;
        below /= part;
    }
    if (containsBelowBase(below))
        return joined;
    // When the kernel open fails, for instance because the file does not exist yet, contains
    // decides on the joined path.
    if (!contains(joined))
        return std::nullopt;
    return joined;
}

std::optional<fs::path> PathResolver::resolvePercentEncoded(std::string_view encoded) const {
    auto decoded = percentDecode(encoded);
    if (!decoded)
        return std::nullopt;
    return resolve(*decoded);
}

bool PathResolver::contains(const fs::path& absolute) const {
    if (hasNul(absolute.native()) || !absolute.is_absolute() || baseIsRefusedLink())
        return false;
    // Checked before canonicalising, which would fold a ".." away.
    for (const auto& part : absolute)
        if (part == "..")
            return false;
    if (!passesOnlyLiveLinks(absolute))
        return false;
    const auto base = canonicalBase();
    if (!base)
        return false;
    std::error_code error;
    const auto canonicalPath = fs::weakly_canonical(absolute, error);
    if (error)
        return false;
    return isWithin(*base, canonicalPath);
}

std::optional<std::string> PathResolver::percentDecode(std::string_view encoded) {
    std::string decoded;
    decoded.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            decoded += encoded[i];
            continue;
        }
        // An escape needs two characters after the '%': for "%4" the size is 2 and i + 2 is 2, so
        // it is refused.
        if (i + 2 >= encoded.size())
            return std::nullopt;
        const int high = hexValue(encoded[i + 1]);
        const int low = hexValue(encoded[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // For "%2e", high 2 and low 14 give 46, a '.'. A "%00" decodes to NUL here and resolve
        // refuses it.
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

bool PathResolver::isRegularFile(const fs::path& path) {
    std::error_code error;
    // The error_code overload answers false instead of throwing when the path cannot be examined.
    return fs::is_regular_file(path, error);
}

} // namespace quro::platform
