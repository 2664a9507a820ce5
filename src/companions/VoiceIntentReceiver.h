// Where a resolved play-media request enters the running application: the GApplication action
// "play-media" (a string: the request's JSON, see PlayMediaIntent), exported on the session bus,
// so `quro-voice` or `gapplication action org.quro.client play-media '...'` reach it.
//
// A request that arrives before the page has reported its host layer loaded is held (a later one
// replaces it) and handed on once it has; afterwards each is handed on at once. A parameter that is
// not a request (not JSON, too long, too deep, the wrong members) is logged and dropped.
//
// Threads: main thread only (the action and the notification arrive there).
#pragma once

#include "companions/PlayMediaIntent.h"
#include "platform/NotificationCenter.h"

#include <functional>
#include <optional>
#include <string_view>

typedef struct _GApplication GApplication;
typedef struct _GSimpleAction GSimpleAction;

namespace quro {

class VoiceIntentReceiver {
public:
    static constexpr const char* kActionName = "play-media";
    static constexpr std::size_t kMaxParameterBytes = 64 * 1024;

    using Handle = std::function<void(const PlayMediaIntent& intent)>;

    /// Observes "kApphostLoadedNotification" on `center` (null: the default center).
    explicit VoiceIntentReceiver(Handle handle, platform::NotificationCenter* center = nullptr);
    ~VoiceIntentReceiver();
    VoiceIntentReceiver(const VoiceIntentReceiver&) = delete;
    VoiceIntentReceiver& operator=(const VoiceIntentReceiver&) = delete;

    /// Adds the action to `application`, which must outlive this object.
    void addTo(GApplication* application);

    /// The request's JSON, as the action hands it over.
    void receive(std::string_view parameter);
    void continueUserActivity(const PlayMediaIntent& intent);
    void handleAppHostLoaded();

private:
    Handle handle_;
    bool appHostLoaded_ = false;
    std::optional<PlayMediaIntent> continueIntent_;
    platform::ObserverToken loadedObserver_;
    GApplication* application_ = nullptr;
    GSimpleAction* action_ = nullptr;
};

} // namespace quro
