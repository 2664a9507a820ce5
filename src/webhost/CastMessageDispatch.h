// The page's cast messages, as the host hands them to casting:
//     "getDevices"                       broadcastDeviceList
//     "startSession"   {device: id}      startSessionWithDeviceID
//     "endSession"                       endSessionAndDisconnect(true)
//     "setVolume"      {volume: 0-100}   setVolume (clamped to 0-100; missing or not a number: 0)
//     "setMute"        {mute: flag}      mute
//     "toggleMute"                       toggleMute
//     "sendChromecastMessage" {message}  sendMessage (another value than a text: its JSON text;
//                                        missing: nothing is sent)
// Main thread.
#pragma once

#include "interfaces/PageCasting.h"
#include "webhost/ScriptMessage.h"

#include <string_view>

namespace quro {

/// Whether `name` is one of the cast messages above.
bool isCastMessage(std::string_view name);

/// Hands a cast message to `casting`; false when the name is not a cast message.
bool dispatchCastMessage(PageCasting& casting, const ScriptMessage& message);

} // namespace quro
