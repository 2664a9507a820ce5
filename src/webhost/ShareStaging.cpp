/*
 * Turns the file texts of one share into readable local files, choosing a path by each text's
 * prefix. Local paths and file URLs are checked against the allowed folders and used in place.
 * Remote URLs and data URIs are written into one private staging folder, which stagingPath creates
 * on first use and reuses until cleanupStoredFiles removes it and resets stagingFolder_. Each
 * result records whether its opening bytes match a picture signature and whether it was staged.
 */
#include "webhost/ShareStaging.h"

#include "platform/AtomicFile.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/PathResolver.h"
#include "platform/PrivateFiles.h"

#include <glib.h>

#include <fstream>
#include <future>
#include <system_error>

namespace quro {
namespace {

constexpr std::string_view kCategory = "SocialSharingHandler";

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Reads at most 12 bytes and compares them with fixed signatures; gcount limits the view for short
// or unreadable files, and the WebP test needs all 12 bytes.
bool looksLikeImage(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    char head[12] = {};
    in.read(head, sizeof head);
    const std::string_view bytes(head, static_cast<std::size_t>(in.gcount()));
    return startsWith(bytes, "\x89PNG\r\n\x1a\n") || startsWith(bytes, "\xff\xd8\xff") || startsWith(bytes, "GIF8") ||
           startsWith(bytes, "BM") || (startsWith(bytes, "RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP");
}

/// Letters, digits, ".", "-" and "_" only; no leading dot; "file" when nothing is left.
std::string safeName(std::string_view name) {
    // Example: "../x" maps to ".._x", then loses its leading dots to become "_x"; ".." ends empty
    // and becomes "file".
    std::string safe;
    for (const char c : name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_';
        safe += keep ? c : '_';
    }
    while (!safe.empty() && safe.front() == '.')
        safe.erase(safe.begin());
    // Past 120 characters the front is cut, so the end and its extension survive.
    if (safe.size() > 120)
        safe.erase(0, safe.size() - 120);
    return safe.empty() ? "file" : safe;
}

/// `path` relative to `base` when it lies lexically below it.
std::optional<std::string> relativeTo(const std::filesystem::path& path, const std::filesystem::path& base) {
    // Compares component by component, lexically only, so links are not followed here;
    // PathResolver does the real check afterwards. Example: base /a/b and path /a/b/c/d.txt answer
    // c/d.txt.
    const auto normal = path.lexically_normal();
    const auto normalBase = base.lexically_normal();
    auto mismatch = std::mismatch(normalBase.begin(), normalBase.end(), normal.begin(), normal.end());
    // A trailing separator of the base reads as an empty last component.
    if (mismatch.first != normalBase.end() && !(std::next(mismatch.first) == normalBase.end() && mismatch.first->empty()))
        return std::nullopt;
    std::filesystem::path rest;
    for (auto it = mismatch.second; it != normal.end(); ++it)
        rest /= *it;
    return rest.string();
}

} // namespace

// Documents comes first in readable, so relative paths resolve there; tmp is both readable and the
// parent of the staging folder.
ShareStaging::Folders ShareStaging::applicationFolders(const std::filesystem::path& www) {
    return {www,
            {platform::DataRoot::documents(), platform::DataRoot::library(), platform::DataRoot::tmp()},
            platform::DataRoot::tmp()};
}

ShareStaging::ShareStaging(Folders folders, std::shared_ptr<platform::HttpSession> session,
                           std::uint64_t maximumRemoteBytes)
    : folders_(std::move(folders)), session_(std::move(session)), maximumRemoteBytes_(maximumRemoteBytes) {}

ShareStaging::~ShareStaging() { cleanupStoredFiles(); }

std::optional<SharedFile> ShareStaging::getFile(std::string_view text) {
    if (startsWith(text, "http"))
        return remoteFile(std::string(text));
    if (startsWith(text, "www/")) {
        const auto file = platform::PathResolver(folders_.www).resolve(text.substr(4));
        if (!file || !platform::PathResolver::isRegularFile(*file))
            return std::nullopt;
        return SharedFile{*file, looksLikeImage(*file), false};
    }
    if (startsWith(text, "file://")) {
        gchar* path = g_filename_from_uri(std::string(text).c_str(), nullptr, nullptr);
        if (!path)
            return std::nullopt;
        const std::filesystem::path local(path);
        g_free(path);
        return localFile(local);
    }
    if (startsWith(text, "data:"))
        return dataUri(text);
    return localFile(std::filesystem::path(std::string(text)));
}

std::optional<SharedFile> ShareStaging::localFile(const std::filesystem::path& path) const {
    if (folders_.readable.empty())
        return std::nullopt;
    std::vector<std::filesystem::path> bases = folders_.readable;
    bases.push_back(folders_.www);
    for (const auto& base : bases) {
        std::optional<std::string> relative;
        if (path.is_absolute())
            relative = relativeTo(path, base);
        else if (&base == &bases.front())
            relative = path.string();
        if (!relative)
            continue;
        const auto file = platform::PathResolver(base).resolve(*relative);
        if (file && platform::PathResolver::isRegularFile(*file))
            return SharedFile{*file, looksLikeImage(*file), false};
    }
    log("Refused to share a file outside the application's folders", kCategory);
    return std::nullopt;
}

std::optional<SharedFile> ShareStaging::remoteFile(const std::string& url) {
    if (!session_ || !(startsWith(url, "http://") || startsWith(url, "https://")))
        return std::nullopt;
    // The name is the text after the last "/" up to the first "?".
    std::string name = url.substr(url.rfind('/') + 1);
    name = name.substr(0, name.find('?'));
    name = name.substr(0, name.find('#'));
    auto target = stagingPath(safeName(name));
    if (!target)
        return std::nullopt;
    // The callback fills the promise and done.get() below blocks until it does, so the lambda can
    // capture these locals by reference.
    std::promise<bool> fetched;
    platform::HttpRequest request(url);
    request.maximumBodyBytes = maximumRemoteBytes_;
    auto task = session_->downloadTask(
        std::move(request), [&fetched, &target](std::optional<std::filesystem::path> location,
                                                std::optional<platform::HttpResponse> response,
                                                std::optional<platform::HttpError>) {
            // Success needs a downloaded location, a 2xx status and a false result from
            // moveFileIntoPlace.
            const bool ok = location && response && response->statusCode >= 200 && response->statusCode < 300 &&
                            !platform::moveFileIntoPlace(*location, *target);
            fetched.set_value(ok);
        });
    auto done = fetched.get_future();
    task->resume();
    if (!done.get()) {
        log("Failed to fetch a remote file to share", kCategory);
        return std::nullopt;
    }
    return SharedFile{*target, looksLikeImage(*target), true};
}

std::optional<SharedFile> ShareStaging::dataUri(std::string_view text) {
    // Example: data:image/png;base64,AAAA gives type image/png, extension png and a staged
    // file.png of three bytes.
    const auto body = text.substr(5);
    // rfind takes the last comma, so a comma inside the type's parameters stays in the type part.
    const auto comma = body.rfind(',');
    if (comma == std::string_view::npos)
        return std::nullopt;
    const auto encoded = body.substr(comma + 1);
    // Estimates the decoded size from the encoded length, four characters to three bytes, so an
    // oversized URI is refused before anything is decoded.
    if (encoded.size() / 4 * 3 > kMaxDataUriBytes) {
        log("Refused to share a data URI larger than " + std::to_string(kMaxDataUriBytes) + " bytes", kCategory);
        return std::nullopt;
    }
    // Without ";" the type runs up to the comma; a type with no "/" is used whole as the
    // extension, after safeName.
    const auto type = body.substr(0, std::min(body.find(';'), comma));
    const auto slash = type.rfind('/');
    const std::string extension = safeName(slash == std::string_view::npos ? type : type.substr(slash + 1));
    const auto bytes = dataFromBase64String(encoded);
    if (!bytes)
        return std::nullopt;
    const auto stored = storeInFile("file." + extension, *bytes);
    if (!stored)
        return std::nullopt;
    return SharedFile{*stored, looksLikeImage(*stored), true};
}

std::optional<std::filesystem::path> ShareStaging::stagingPath(const std::string& name) {
    // Made once per object: tmp is created private first, then g_mkdtemp_full fills in XXXXXX in
    // place with mode 0700; if that fails no file can be staged.
    if (!stagingFolder_) {
        std::error_code error;
        platform::createPrivateFolders(folders_.tmp, error);
        std::string pattern = (folders_.tmp / "share-XXXXXX").string();
        if (!::g_mkdtemp_full(pattern.data(), 0700))
            return std::nullopt;
        stagingFolder_ = pattern;
    }
    const auto stem = std::filesystem::path(name).stem().string();
    const auto extension = std::filesystem::path(name).extension().string();
    auto candidate = *stagingFolder_ / name;
    // The same name staged twice gives pic.png, then pic-2.png, pic-3.png.
    for (int number = 2; std::filesystem::exists(candidate); ++number)
        candidate = *stagingFolder_ / (stem + "-" + std::to_string(number) + extension);
    return candidate;
}

std::optional<std::filesystem::path> ShareStaging::storeInFile(const std::string& name, std::string_view bytes) {
    const auto path = stagingPath(name);
    if (!path || platform::writeFileAtomically(*path, bytes))
        return std::nullopt;
    return path;
}

// Errors from remove_all are ignored; resetting makes the next staged file create a new folder.
void ShareStaging::cleanupStoredFiles() {
    if (!stagingFolder_)
        return;
    std::error_code ignored;
    std::filesystem::remove_all(*stagingFolder_, ignored);
    stagingFolder_.reset();
}

std::optional<std::string> ShareStaging::dataFromBase64String(std::string_view text) {
    // Length must be a multiple of 4: "QQ=" is refused before any character is checked.
    if (text.size() % 4 != 0)
        return std::nullopt;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                              c == '/';
        // Padding only in the last two places, and nothing but padding after it.
        const bool padding = c == '=' && index + 2 >= text.size() && (index + 1 == text.size() || text.back() == '=');
        // Example: "QQ==" passes; in "QQ=A" the third character is = but the last is not, and in
        // "Q===" the first = comes too early, so both fail.
        if (!alphabet && !padding)
            return std::nullopt;
    }
    gsize length = 0;
    guchar* decoded = g_base64_decode(std::string(text).c_str(), &length);
    std::string bytes(reinterpret_cast<const char*>(decoded), length);
    g_free(decoded);
    return bytes;
}

} // namespace quro
