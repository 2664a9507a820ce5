// The page-event writer of this application: one line of script per call, to the page's video or
// audio player object, handed to the web-view host.
//
//     auto writer = std::make_shared<LocalJsPlayerEventHandler>(host);   // client 0: video
//     writer->onEvent("ended");            // MpvVideoPlayer.onEvent("ended");
//
// Scripts, N being the page object ("MpvAudioPlayer" when `client` is 1, "MpvVideoPlayer" for any
// other value):
//     onPropertyChange(name, number)   N.onPropertyChange("name", 1500);
//     onPropertyChange(name, text)     N.onPropertyChange("name", "text");
//     onPropertyChange(name, flag)     N.onPropertyChange("name", true);
//     onEvent(name)                    N.onEvent("name");
//     onError(reason)                  N.onEvent("error", "reason");
//     onCacheUpdateWithStart(s, e)     N.onCacheUpdate(0.0, 1500.0);
//     notifyVolumeChange(level)        N.notifyVolumeChange(35, true);
//     onPlaylistChanged(entries)       N.onPlaylistChanged(["<item JSON>", "<item JSON>"]);
//     onPlaylistItemRemoved...(id)     N.onPlaylistItemRemoved("id");
//     onPlaylistItemMoved...(id, i)    N.onPlaylistItemMoved("id", 3);
//
// Every text is written as a JavaScript string literal (`jsStringLiteral`), so a quote or a line
// break in a name, value, id or item JSON reaches the page as part of that one value. Numbers:
// the property number in its standard description (integers as digits, 1500 for 1500.0, 1234.5,
// up to 16 significant digits); the cache range in the shortest form that reads back to the same
// double, always with a fraction or an exponent (1500.0, 1e+16); a NaN or an infinity as NaN,
// Infinity or -Infinity. The playlist list holds the `itemJson` of each entry in order, entries
// without one left out ("[]" when none is left).
//
// Thread-safe; called on the thread of the player's events. `respondToWebview` moves the
// evaluation to the main queue. Nothing is written once the host is gone.
#pragma once

#include "interfaces/WebViewMessageDelegate.h"
#include "webhost/PageEntryPoints.h"
#include "playback/JSPlayerEventDelegate.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quro {

class LocalJsPlayerEventHandler : public JSPlayerEventDelegate {
public:
    /// `webview` is held weakly; `client` starts at 0 (the video player).
    explicit LocalJsPlayerEventHandler(std::weak_ptr<WebViewMessageDelegate> webview);

    std::int64_t client() const override;
    void setClient(std::int64_t client) override;

    /// The page global addressed now. A name that is not a plain identifier (an override's
    /// mistake) makes every call write nothing.
    virtual std::string jsObjectName() const;

    std::shared_ptr<WebViewMessageDelegate> webview() const;
    void setWebview(std::weak_ptr<WebViewMessageDelegate> webview);

    using JSPlayerEventDelegate::onPropertyChange;
    void onPropertyChange(const std::string& name, const NumberObject& number) override;
    void onPropertyChange(const std::string& name, const std::string& string) override;
    void onPropertyChange(const std::string& name, bool flag) override;
    void onEvent(const std::string& name) override;
    void onError(const std::string& reason) override;
    void onCacheUpdateWithStart(double start, double end) override;
    void notifyVolumeChange(std::int64_t level) override;
    void onPlaylistChanged(const std::vector<std::shared_ptr<MediaItem>>& items) override;
    void onPlaylistItemRemovedWithPlaylistItemId(const std::string& playlistItemId) override;
    void onPlaylistItemMovedWithPlaylistItemId(const std::string& playlistItemId, std::int64_t newIndex) override;

    /// A number as `onPropertyChange` writes it.
    static std::string numberLiteral(const NumberObject& number);
    /// A double as `onCacheUpdateWithStart` writes it.
    static std::string shortestDoubleLiteral(double value);

private:
    /// Sends "N." + `call` + ";" when the host is still there.
    void send(const PageEntryPoint& entry, std::initializer_list<std::string_view> arguments);

    std::atomic<std::int64_t> client_{0};
    mutable std::mutex webviewMutex_;
    std::weak_ptr<WebViewMessageDelegate> webview_;
};

} // namespace quro
