#include "VoiceServices.h"

#include "PlaybackServices.h"
#include "companions/AppIntentHandler.h"
#include "companions/PlaybackIntentHandler.h"
#include "companions/SuggestionHistory.h"
#include "companions/VoiceIntentReceiver.h"
#include "platform/DataRoot.h"
#include "webhost/MyMainViewController.h"

namespace quro {

std::shared_ptr<PlaybackSuggestions> makeSuggestionHistory() {
    return std::make_shared<SuggestionHistory>(platform::DataRoot::library() / "Suggestions" / "history.json");
}

void addVoiceAction(GApplication* application) {
    // Both live as long as the process.
    static AppIntentHandler* handler = nullptr;
    static VoiceIntentReceiver* receiver = nullptr;
    if (receiver)
        return;
    receiver = new VoiceIntentReceiver([](const PlayMediaIntent& intent) {
        if (!handler) {
            // The host is never destroyed; the handler holds it weakly through this borrowed owner.
            static const std::shared_ptr<WebViewMessageDelegate> page(&MyMainViewController::sharedInstance(),
                                                                      [](WebViewMessageDelegate*) {});
            handler = new AppIntentHandler(std::make_shared<PlaybackIntentHandler>(playbackServices(), page));
        }
        handler->handleIntent(intent);
    });
    receiver->addTo(application);
}

} // namespace quro
