/*
 * Turns transport calls into cast commands: message builds a ChromecastMessage from the primary
 * client and names the receiver, and send encodes it and passes the text to the session's channel.
 * Client and session come from the injected functions when set, else from the shared instances. A
 * missing client or session drops the command without a log line.
 */
#include "playback/ChromecastPlayer.h"

#include "connection/ConnectionManager.h"
#include "platform/Log.h"
#include "playback/ChromecastSession.h"

namespace quro {

ChromecastPlayer::ChromecastPlayer()
    : ChromecastPlayer(Dependencies{}) {}

ChromecastPlayer::ChromecastPlayer(Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {}

std::shared_ptr<ChromecastSession> ChromecastPlayer::session() const {
    return dependencies_.session ? dependencies_.session() : ChromecastSession::sharedManager();
}

std::optional<ChromecastMessage> ChromecastPlayer::message(
    const std::string& command, const std::optional<std::pair<std::string, std::int64_t>>& option) const {
    const auto client = dependencies_.primaryApiClient ? dependencies_.primaryApiClient()
                                                       : ConnectionManager::sharedInstance().primaryApiClient();
    if (!client)
        return std::nullopt;
    ChromecastMessage made(command, *client);
    // Kept when there is no session, no current receiver or no friendly name.
    made.receiverName = "Chromecast";
    if (const auto current = session()) {
        if (const auto device = current->getCurrentDevice(); device && device->friendlyName)
            made.receiverName = *device->friendlyName;
    }
    if (option)
        made.setOption(option->first, option->second);
    return made;
}

void ChromecastPlayer::send(const std::string& command,
                            const std::optional<std::pair<std::string, std::int64_t>>& option) {
    const auto made = message(command, option);
    if (!made)
        return;
    std::string text;
    try {
        text = made->encode();
    } catch (const std::exception&) {
        log("Failed to encode Chromecast message " + made->description(), "ChromecastPlayer");
        return;
    }
    // The command is encoded even when no session exists; the text is then dropped.
    if (const auto current = session())
        current->sendMessage(text);
}

void ChromecastPlayer::setPosition(const NumberObject& position) {
    // Integer division truncates toward zero: 61999 becomes 61, and -1500 becomes -1.
    send("Seek", std::make_pair(std::string("position"), position.longLongValue() / 1000));
}

void ChromecastPlayer::seekRelative(const NumberObject& offset) {
    send("SeekRelative", std::make_pair(std::string("offset"), offset.longLongValue()));
}

} // namespace quro
