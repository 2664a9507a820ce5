/*
 * The constructor makes no service; the destructor and explicit calls share `end`, whose flag lets
 * the teardown steps run once.
 */
#include "ApplicationServices.h"

#include "companions/AppIntentHandler.h"
#include "companions/CarScreenService.h"
#include "companions/VoiceIntentReceiver.h"
#include "companions/WCSessionManager.h"
#include "playback/LocalJsPlayerEventHandler.h"

namespace quro {

ApplicationServices::ApplicationServices() = default;

ApplicationServices::~ApplicationServices() { end(); }

void ApplicationServices::end() {
    if (ended_)
        return;
    // Set before the steps, so every start method called from here on returns without making
    // anything.
    ended_ = true;
    endCarScreen();
    endVoice();
    endWatch();
    endAudioReactions();
    endCasting();
    endPlayback();
}

void ApplicationServices::endCasting() {
    casting_.reset();
    pageForCasting_.reset();
}

} // namespace quro
