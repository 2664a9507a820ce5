/*
 * Maps each cast message name to one PageCasting call. Arguments are read with the lenient body
 * readers, so most malformed bodies still make the call with a default value.
 */
#include "webhost/CastMessageDispatch.h"

#include "webhost/BridgeHelpers.h"

#include <algorithm>

namespace quro {

// Holds the same names as the branches of dispatchCastMessage, which returns false for any other
// name.
bool isCastMessage(std::string_view name) {
    return name == "getDevices" || name == "startSession" || name == "endSession" || name == "setVolume" ||
           name == "setMute" || name == "toggleMute" || name == "sendChromecastMessage";
}

bool dispatchCastMessage(PageCasting& casting, const ScriptMessage& message) {
    const auto& name = message.name;
    const auto& body = message.body;
    if (name == "getDevices") {
        casting.broadcastDeviceList();
    } else if (name == "startSession") {
        // A missing or non-text device passes an empty id.
        casting.startSessionWithDeviceID(textForKey(body, "device").value_or(""));
    } else if (name == "endSession") {
        casting.endSessionAndDisconnect(true);
    } else if (name == "setVolume") {
        const auto* volume = safeObjectForKey(body, "volume");
        const double level = volume && volume->is_number() ? volume->get<double>() : 0.0;
        // Example: 150 gives 100, -5 gives 0, and "50" sent as text gives 0.
        casting.setVolume(std::clamp(level, 0.0, 100.0));
    } else if (name == "setMute") {
        casting.mute(flagForKey(body, "mute"));
    } else if (name == "toggleMute") {
        casting.toggleMute();
    } else if (name == "sendChromecastMessage") {
        if (const auto text = jsonTextForKey(body, "message"))
            casting.sendMessage(*text);
    } else {
        return false;
    }
    return true;
}

} // namespace quro
