// The page's wishes for the status bar, kept as the page set them, and shown by the window: a
// hidden bar is a fullscreen window, the light-content style the dark variant of its decorations.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>

namespace quro {

class StatusBarPresentation {
public:
    /// The platform's status-bar styles: dark content (for light backgrounds), light content.
    static constexpr std::int64_t kStyleDefault = 0;
    static constexpr std::int64_t kStyleLightContent = 1;

    /// Told the state each time it must be shown again; empty: nothing is shown.
    using Update = std::function<void(bool hidden, std::int64_t style)>;

    explicit StatusBarPresentation(Update update = {}) : update_(std::move(update)) {}

    /// The style becomes light content; shown again.
    void initializeStatusBar();
    /// Only a bar that shows is hidden (and shown again); a hidden one is left as it is.
    void hideStatusBar();
    /// Only a hidden bar is shown.
    void showStatusBar();
    /// Dark content for a light bar, light content otherwise. The colour has no place on this
    /// platform and is not used.
    void setStatusBarColor(bool isLight);

    bool prefersStatusBarHidden() const { return hidden_; }
    std::int64_t preferredStatusBarStyle() const { return style_; }

private:
    void setNeedsUpdate() const;

    Update update_;
    bool hidden_ = false;
    std::int64_t style_ = kStyleLightContent;
};

} // namespace quro
