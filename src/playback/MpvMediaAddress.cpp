/*
 * Decides whether an address may reach the engine. playableAddress sends any address beginning
 * with '/' to documentsFilePath, which confines it to Documents through PathResolver. Any other
 * address passes only when isStreamUrl accepts it, and everything else answers none.
 */
#include "playback/MpvMediaAddress.h"

#include "platform/PathResolver.h"

#include <algorithm>
#include <cctype>

namespace quro {
namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               // The cast to unsigned char is needed because std::tolower on a negative char value
               // is undefined.
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

} // namespace

std::optional<std::string> documentsFilePath(std::string_view path, const std::filesystem::path& documents) {
    if (path.empty() || path.find('\0') != std::string_view::npos)
        return std::nullopt;
    const platform::PathResolver resolver(documents);
    // An absolute path that already lies inside Documents is kept exactly as given.
    if (path.front() == '/' && resolver.contains(std::filesystem::path(path)))
        return std::string(path);
    // Leading slashes are stripped so that an outside path such as "/a/b" is resolved as "a/b"
    // under Documents. For a string of only slashes, find_first_not_of gives npos, min clamps it
    // to size, and the result is empty.
    const auto relative = path.substr(std::min(path.find_first_not_of('/'), path.size()));
    if (relative.empty())
        return std::nullopt;
    const auto resolved = resolver.resolve(relative);
    if (!resolved)
        return std::nullopt;
    return resolved->string();
}

bool isStreamUrl(std::string_view address) {
    // The explicit length of 3 keeps the NUL in the set; a plain literal would end at it.
    if (address.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
        return false;
    return startsWithIgnoringCase(address, "http://") || startsWithIgnoringCase(address, "https://");
}

std::optional<std::string> playableAddress(std::string_view address, const std::filesystem::path& documents) {
    if (!address.empty() && address.front() == '/')
        return documentsFilePath(address, documents);
    if (isStreamUrl(address))
        return std::string(address);
    return std::nullopt;
}

} // namespace quro
