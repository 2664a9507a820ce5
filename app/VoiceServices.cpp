#include "ApplicationServices.h"

#include "companions/AppIntentHandler.h"
#include "companions/PlaybackIntentHandler.h"
#include "companions/SuggestionHistory.h"
#include "companions/VoiceIntentReceiver.h"
#include "platform/DataRoot.h"

namespace quro {

std::shared_ptr<PlaybackSuggestions> ApplicationServices::makeSuggestionHistory() {
    return std::make_shared<SuggestionHistory>(platform::DataRoot::library() / "Suggestions" / "history.json");
}

void ApplicationServices::addVoiceAction(GApplication* application) {
    if (voiceReceiver_ || ended_)
        return;
    voiceReceiver_ = std::make_unique<VoiceIntentReceiver>([this](const PlayMediaIntent& intent) {
        if (!voiceHandler_) {
            // The host is never destroyed; the handler holds it weakly through this borrowed owner.
            pageForIntents_ = std::shared_ptr<MyMainViewController>(&MyMainViewController::sharedInstance(),
                                                                    [](MyMainViewController*) {});
            voiceHandler_ = std::make_unique<AppIntentHandler>(
                std::make_shared<PlaybackIntentHandler>(playback(), pageForIntents_));
        }
        voiceHandler_->handleIntent(intent);
    });
    voiceReceiver_->addTo(application);
}

// The action leaves the application (still alive here) before the handler it calls goes.
void ApplicationServices::endVoice() {
    voiceReceiver_.reset();
    voiceHandler_.reset();
    pageForIntents_.reset();
}

} // namespace quro
