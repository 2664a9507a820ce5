/*
 * Wraps a WebKit user content manager. Each added name gets a Channel whose signal handler turns
 * the JavaScript value into JSON, checks the current page URL through the owner's callbacks and
 * calls the handler. Handlers live only in the private world, and each successful add rebuilds the
 * bridge's two top-frame scripts for all names so far. The destructor removes the scripts, signals
 * and registrations before it releases the manager.
 */
#include "webhost/UserContentController.h"

#include "platform/Log.h"
#include "webhost/TopFrameBridge.h"

#include <webkit2/webkit2.h>

namespace quro {

// Held through unique_ptr, so its address, passed as signal data, stays valid while channels_
// grows.
struct UserContentController::Channel {
    UserContentController* owner;
    std::string name;
    std::shared_ptr<ScriptMessageHandler> handler;
    gulong signalId = 0;
};

namespace {

const std::string kWorld(TopFrameBridge::kWorldName);

// A missing, undefined or null value gives null, and so does a failed JSON conversion. Text that
// does not parse is logged and leaves body at its default.
json::Value bodyOf(WebKitJavascriptResult* result) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value))
        return nullptr;
    gchar* text = jsc_value_to_json(value, 0);
    if (!text)
        return nullptr;
    json::Value body;
    try {
        body = json::parse(text);
    } catch (const json::DecodingError& error) {
        log(std::string("Refused a message body: ") + error.what(), "MyMainViewController");
    }
    // Freed on both paths, because the catch does not return.
    g_free(text);
    return body;
}

} // namespace

UserContentController::UserContentController(std::function<std::string()> currentPageURL,
                                             std::function<bool(const std::string&)> acceptsMessagesFrom)
    : manager_(webkit_user_content_manager_new())
    , currentPageURL_(std::move(currentPageURL))
    , acceptsMessagesFrom_(std::move(acceptsMessagesFrom)) {}

UserContentController::~UserContentController() {
    removeBridge();
    // Each channel's signal is disconnected here, in the body. This way no message can reach a
    // Channel that is freed with channels_ after the body ends.
    for (const auto& channel : channels_) {
        g_signal_handler_disconnect(manager_, channel->signalId);
        webkit_user_content_manager_unregister_script_message_handler_in_world(
            manager_, channel->name.c_str(), kWorld.c_str());
    }
    g_object_unref(manager_);
}

bool UserContentController::addScriptMessageHandler(std::shared_ptr<ScriptMessageHandler> handler,
                                                    const std::string& name) {
    // A linear scan finds a duplicate name and refuses it before anything is connected.
    for (const auto& channel : channels_)
        if (channel->name == name)
            return false;
    auto channel = std::make_unique<Channel>(Channel{this, name, std::move(handler)});
    // Connected before the name is registered, so that no message can arrive unheard.
    channel->signalId = g_signal_connect(manager_, ("script-message-received::" + name).c_str(),
                                         G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result,
                                                        gpointer data) {
                                             auto& target = *static_cast<Channel*>(data);
                                             deliver(target, ScriptMessage{target.name, bodyOf(result), {}});
                                         }),
                                         channel.get());
    // Only the private world has the handler: no page script, in any frame, can reach it there.
    if (!webkit_user_content_manager_register_script_message_handler_in_world(manager_, name.c_str(),
                                                                              kWorld.c_str())) {
        // On failure the signal is disconnected, and the channel, still owned by the local
        // pointer, is freed on return.
        g_signal_handler_disconnect(manager_, channel->signalId);
        log("Could not register the script message \"" + name + "\"", "MyMainViewController");
        return false;
    }
    channels_.push_back(std::move(channel));
    // The scripts are rebuilt on each add: after "a" then "b", they list ["a","b"].
    installBridge();
    return true;
}

void UserContentController::installBridge() {
    removeBridge();
    const auto names = registeredNames();
    const auto relay = TopFrameBridge::relayScript(names);
    const auto page = TopFrameBridge::pageScript(names);
    // The relay first, so that it listens before the page's world can pass anything on.
    relayScript_ =
        webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld.c_str(), nullptr, nullptr);
    pageScript_ = webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager_, relayScript_);
    webkit_user_content_manager_add_script(manager_, pageScript_);
}

void UserContentController::removeBridge() {
    // Visits both script members through pointers, so one body handles each. A null member was
    // never installed or is already removed.
    for (auto** script : {&relayScript_, &pageScript_}) {
        if (!*script)
            continue;
        webkit_user_content_manager_remove_script(manager_, *script);
        webkit_user_script_unref(*script);
        *script = nullptr;
    }
}

void UserContentController::deliver(Channel& channel, ScriptMessage message) {
    auto& owner = *channel.owner;
    // The URL is read when the message arrives, so it is the page shown then, which is not
    // necessarily the one that posted.
    message.pageURL = owner.currentPageURL_();
    if (!owner.acceptsMessagesFrom_(message.pageURL)) {
        log("Script message \"" + message.name + "\" from " + message.pageURL + " ignored", "MyMainViewController");
        return;
    }
    channel.handler->userContentController(message);
}

std::vector<std::string> UserContentController::registeredNames() const {
    std::vector<std::string> names;
    for (const auto& channel : channels_)
        names.push_back(channel->name);
    return names;
}

} // namespace quro
