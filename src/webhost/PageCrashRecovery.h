// Brings the page back after the web content process died or left the page blank.
#pragma once

#include "platform/Scheduler.h"

#include <functional>
#include <memory>

namespace quro {

/// The check runs every 1.0 s on the scheduler. It arms once the page has been seen with a
/// title; when an armed page is found empty it logs "WkWebView crash detected, recovering... ",
/// disarms and reloads. A newly committed document disarms it too: it has no title until its head
/// is read, and is seen only once it shows one (a reload in between brought a page opened at
/// another address back where it had been before the person moved on). A reload that leaves the page empty for 0.5 s loads the start URL.
/// Runs on the main thread (the scheduler's callbacks included).
class PageCrashRecovery {
public:
    /// What the recovery needs of the host's web view. `reload` and `loadStartURL` are not called
    /// while `hasWebView` is false.
    struct Page {
        std::function<bool()> hasWebView;
        std::function<bool()> isWebViewEmpty;
        std::function<void()> reload;
        std::function<void()> loadStartURL;
        std::function<bool()> applicationIsActive;
    };

    PageCrashRecovery(Page page, platform::Scheduler& scheduler);
    ~PageCrashRecovery();
    PageCrashRecovery(const PageCrashRecovery&) = delete;
    PageCrashRecovery& operator=(const PageCrashRecovery&) = delete;

    /// Starts the 1.0 s check; it runs until this object is destroyed.
    void start();

    /// One run of the check.
    void recoverFromCrash();

    /// A new document took the page's place: the check waits until it has been seen.
    void documentCommitted();

    /// Reloads now, and loads the start URL when the page is still empty 0.5 s later.
    void reloadWebView();

    /// The web content process ended: logs "WKWebView Process Terminated. Attempting to
    /// Recover.", disarms, and reloads now when the application is active, else on resume.
    void webContentProcessDidTerminate();

    /// On return to the foreground: reloads when a reload is due or the page is empty.
    void ensurePageOnStart();

    bool isArmed() const { return crashRecoveryActive_; }
    bool reloadOnResume() const { return reloadOnResume_; }

private:
    Page page_;
    platform::Scheduler& scheduler_;
    platform::TimerHandle crashRecoveryTimer_;
    bool crashRecoveryActive_ = false;
    bool reloadOnResume_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quro
