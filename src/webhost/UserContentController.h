// The web view's script-message channels: one name per handler, registered before any page loads.
#pragma once

#include "webhost/ScriptMessage.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitUserScript WebKitUserScript;

namespace quro {

/// Owns the WebKit user content manager that the web view is built with. Each name added here
/// becomes window.webkit.messageHandlers.<name> in the page's top frame (see TopFrameBridge;
/// frames inside the page get no channel at all); a message posted there reaches its handler on
/// the main thread, as JSON, but only when `acceptsMessagesFrom` approves the URL of the page then
/// shown. A refused message is dropped and logged ("Script message \"<name>\" from <url>
/// ignored"). Main thread only.
class UserContentController {
public:
    /// `currentPageURL` answers the URL the web view shows (empty when none);
    /// `acceptsMessagesFrom` decides on it.
    UserContentController(std::function<std::string()> currentPageURL,
                          std::function<bool(const std::string& pageURL)> acceptsMessagesFrom);
    ~UserContentController();
    UserContentController(const UserContentController&) = delete;
    UserContentController& operator=(const UserContentController&) = delete;

    /// Registers `name` for `handler`, which is kept for the life of this object. A name added
    /// twice keeps its first handler and answers false.
    bool addScriptMessageHandler(std::shared_ptr<ScriptMessageHandler> handler, const std::string& name);

    /// The names in the order they were added.
    std::vector<std::string> registeredNames() const;

    WebKitUserContentManager* native() const { return manager_; }

private:
    struct Channel;
    static void deliver(Channel& channel, ScriptMessage message);
    /// Replaces the bridge's user scripts by ones for the names registered now.
    void installBridge();
    void removeBridge();

    WebKitUserContentManager* manager_;
    std::function<std::string()> currentPageURL_;
    std::function<bool(const std::string&)> acceptsMessagesFrom_;
    std::vector<std::unique_ptr<Channel>> channels_;
    WebKitUserScript* pageScript_ = nullptr;
    WebKitUserScript* relayScript_ = nullptr;
};

} // namespace quro
