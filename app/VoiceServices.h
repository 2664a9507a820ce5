// Voice requests in the process: the "play-media" action that quro-voice calls, and the history of
// played items that stands in for suggestions to a voice assistant.
#pragma once

#include "playback/PlaybackSuggestions.h"

#include <memory>

typedef struct _GApplication GApplication;

namespace quro {

/// DATA/Library/Suggestions/history.json.
std::shared_ptr<PlaybackSuggestions> makeSuggestionHistory();

/// Once, on the main thread, before `application` registers: the action hands each request to the
/// intent handler once the page has loaded, playing through the playback services and the host.
void addVoiceAction(GApplication* application);

} // namespace quro
