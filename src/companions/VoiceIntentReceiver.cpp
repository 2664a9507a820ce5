/*
 * Receives play-media requests through a string-typed GApplication action and hands them to the
 * handle once the app host has loaded. receive bounds and decodes the JSON. continueUserActivity
 * either calls the handle or holds the intent, and the loaded notification hands on the held one.
 * The action exists only after addTo, and the destructor removes it again.
 */
#include "companions/VoiceIntentReceiver.h"

#include "platform/Log.h"
#include "webhost/MyMainViewController.h"

#include <gio/gio.h>

namespace quro {
namespace {
constexpr std::string_view kCategory = "AppDelegate";
}

VoiceIntentReceiver::VoiceIntentReceiver(Handle handle, platform::NotificationCenter* center)
    : handle_(std::move(handle)) {
    auto& notifications = center ? *center : platform::NotificationCenter::defaultCenter();
    loadedObserver_ = notifications.observe(std::string(kApphostLoadedNotification),
                                            [this](const platform::Notification&) { handleAppHostLoaded(); });
}

VoiceIntentReceiver::~VoiceIntentReceiver() {
    if (!action_)
        return;
    // The activate handler is disconnected before the action is dropped, so it no longer points at
    // this receiver; application_ must still be alive here.
    g_signal_handlers_disconnect_by_data(action_, this);
    g_action_map_remove_action(G_ACTION_MAP(application_), kActionName);
    g_object_unref(action_);
}

void VoiceIntentReceiver::addTo(GApplication* application) {
    // A second call is ignored, even one with a different application.
    if (action_)
        return;
    application_ = application;
    action_ = g_simple_action_new(kActionName, G_VARIANT_TYPE_STRING);
    // The unary + turns the capture-less lambda into a plain function pointer for G_CALLBACK, with
    // the receiver passed as user data.
    g_signal_connect(action_, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
                         gsize length = 0;
                         // A null parameter is passed on as an empty view of length 0.
                         const gchar* text = parameter ? g_variant_get_string(parameter, &length) : "";
                         static_cast<VoiceIntentReceiver*>(data)->receive(std::string_view(text, length));
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action_));
}

void VoiceIntentReceiver::receive(std::string_view parameter) {
    // Size is checked before decoding: at most 64 KiB.
    if (parameter.size() > kMaxParameterBytes) {
        log("Dropped a play-media request of " + std::to_string(parameter.size()) + " bytes", kCategory);
        return;
    }
    try {
        // Any DecodingError, including one for more than kMaxMediaItems items, is logged and the
        // request dropped.
        continueUserActivity(json::decode<PlayMediaIntent>(parameter));
    } catch (const json::DecodingError& error) {
        log(std::string("Dropped a play-media request that does not read: ") + error.what(), kCategory);
    }
}

void VoiceIntentReceiver::continueUserActivity(const PlayMediaIntent& intent) {
    // Before the load, a newer request overwrites the held one.
    if (appHostLoaded_)
        handle_(intent);
    else
        continueIntent_ = intent;
}

void VoiceIntentReceiver::handleAppHostLoaded() {
    appHostLoaded_ = true;
    if (!continueIntent_)
        return;
    // The held intent is cleared before the handle runs, so a repeated loaded notification does
    // not hand it on twice.
    const auto intent = std::move(*continueIntent_);
    continueIntent_.reset();
    handle_(intent);
}

} // namespace quro
