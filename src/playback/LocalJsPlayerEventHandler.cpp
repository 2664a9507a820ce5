/*
 * Turns player callbacks into one-line script calls on the page's player object and hands them to
 * the web-view host. Each callback builds its arguments as JavaScript literals and passes them to
 * send. send locks the weakly held host under a mutex, picks the object name from the atomic
 * client value, and builds the script with pageScript. The client and the host can be replaced
 * from other threads at any time, and each send reads both afresh.
 */
#include "playback/LocalJsPlayerEventHandler.h"

#include "QuroKitModel/MediaItem.h"
#include "playback/JSPlayerClient.h"
#include "webhost/JsLiteral.h"

#include <charconv>
#include <cmath>

namespace quro {

namespace {

/// JavaScript's own spellings, where the C library would write "nan" or "inf".
std::optional<std::string> nonFiniteLiteral(double value) {
    // A finite value gives none, so callers fall through to their own formatting; 2.5 gives
    // nullopt.
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "Infinity" : "-Infinity";
    return std::nullopt;
}

} // namespace

LocalJsPlayerEventHandler::LocalJsPlayerEventHandler(std::weak_ptr<WebViewMessageDelegate> webview)
    : webview_(std::move(webview)) {}

std::int64_t LocalJsPlayerEventHandler::client() const {
    // The value is atomic, so setClient on another thread needs no lock here.
    return client_.load();
}

void LocalJsPlayerEventHandler::setClient(std::int64_t client) {
    client_.store(client);
}

std::string LocalJsPlayerEventHandler::jsObjectName() const {
    // Only the exact audio value picks the audio object; any other number falls back to video, so
    // a client of 5 addresses the video object.
    return std::string(pageObjectName(client() == rawValue(JSPlayerClient::audioPlayer) ? JSPlayerClient::audioPlayer
                                                                                         : JSPlayerClient::videoPlayer));
}

std::shared_ptr<WebViewMessageDelegate> LocalJsPlayerEventHandler::webview() const {
    // The weak pointer is locked under the mutex because setWebview may reassign it at the same
    // time; the result is null once the host is destroyed.
    std::lock_guard lock(webviewMutex_);
    return webview_.lock();
}

void LocalJsPlayerEventHandler::setWebview(std::weak_ptr<WebViewMessageDelegate> webview) {
    std::lock_guard lock(webviewMutex_);
    webview_ = std::move(webview);
}

void LocalJsPlayerEventHandler::send(const PageEntryPoint& entry, std::initializer_list<std::string_view> arguments) {
    // Holding the strong pointer keeps the host alive for the whole send, even if its owner drops
    // it meanwhile.
    const auto host = webview();
    if (!host)
        return;
    // When pageScript gives no script, nothing is sent.
    if (const auto script = pageScript(entry, jsObjectName(), arguments))
        host->respondToWebview(*script);
}

std::string LocalJsPlayerEventHandler::numberLiteral(const NumberObject& number) {
    // Only real numbers are checked for NaN and infinity; every other kind goes straight to its
    // description.
    if (number.kind() == NumberObject::Kind::real)
        if (auto special = nonFiniteLiteral(number.doubleValue()))
            return *special;
    return number.description();
}

std::string LocalJsPlayerEventHandler::shortestDoubleLiteral(double value) {
    if (auto special = nonFiniteLiteral(value))
        return *special;
    // 64 bytes is more than any double's shortest form needs, so to_chars does not run out of room
    // here.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    // to_chars writes no terminator; result.ptr marks the end of the text.
    std::string literal(text, result.ptr);
    // Text without a point or exponent gets ".0", so 1500 becomes "1500.0" and -0 becomes "-0.0",
    // while "1e+16" stays as it is.
    if (literal.find_first_of(".e") == std::string::npos)
        literal += ".0";
    return literal;
}

void LocalJsPlayerEventHandler::onPropertyChange(const std::string& name, const NumberObject& number) {
    send(pageEntry::playerPropertyChange, {jsStringLiteral(name), numberLiteral(number)});
}

void LocalJsPlayerEventHandler::onPropertyChange(const std::string& name, const std::string& string) {
    send(pageEntry::playerPropertyChange, {jsStringLiteral(name), jsStringLiteral(string)});
}

void LocalJsPlayerEventHandler::onPropertyChange(const std::string& name, bool flag) {
    send(pageEntry::playerPropertyChange, {jsStringLiteral(name), flag ? "true" : "false"});
}

void LocalJsPlayerEventHandler::onEvent(const std::string& name) {
    send(pageEntry::playerEvent, {jsStringLiteral(name)});
}

void LocalJsPlayerEventHandler::onError(const std::string& reason) {
    // Errors go through the general event entry, with "error" as the event name and the reason as
    // a second argument.
    send(pageEntry::playerEvent, {jsStringLiteral("error"), jsStringLiteral(reason)});
}

void LocalJsPlayerEventHandler::onCacheUpdateWithStart(double start, double end) {
    send(pageEntry::playerCacheUpdate, {shortestDoubleLiteral(start), shortestDoubleLiteral(end)});
}

void LocalJsPlayerEventHandler::notifyVolumeChange(std::int64_t level) {
    send(pageEntry::playerVolumeChange, {std::to_string(level), "true"});
}

void LocalJsPlayerEventHandler::onPlaylistChanged(const std::vector<std::shared_ptr<MediaItem>>& items) {
    std::string list = "[";
    bool first = true;
    for (const auto& item : items) {
        // Null items and items without JSON are skipped. first stays true until something is
        // written, so [a, null, b] gives "[a, b]" with no stray separator.
        const auto itemJson = item ? item->itemJson() : std::nullopt;
        if (!itemJson)
            continue;
        if (!first)
            list += ", ";
        // Each item's JSON goes to the page as a quoted string, not as a raw object.
        list += jsStringLiteral(*itemJson);
        first = false;
    }
    // With nothing written, the list is "[]".
    list += "]";
    send(pageEntry::playerPlaylistChanged, {list});
}

void LocalJsPlayerEventHandler::onPlaylistItemRemovedWithPlaylistItemId(const std::string& playlistItemId) {
    send(pageEntry::playerPlaylistItemRemoved, {jsStringLiteral(playlistItemId)});
}

void LocalJsPlayerEventHandler::onPlaylistItemMovedWithPlaylistItemId(const std::string& playlistItemId,
                                                                      std::int64_t newIndex) {
    send(pageEntry::playerPlaylistItemMoved, {jsStringLiteral(playlistItemId), std::to_string(newIndex)});
}

} // namespace quro
