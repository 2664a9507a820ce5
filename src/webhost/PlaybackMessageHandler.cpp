/*
 * Dispatches the page's playback script messages to PagePlayback by name, reading each argument
 * out of the message body with the bridge helpers. userContentController compares the name with
 * each known message and ignores any other name. playVideo and playAudio switch playback to local
 * with no player id before starting, and sendMpvCommand logs its command and argument before
 * executing. Main thread only.
 */
#include "webhost/PlaybackMessageHandler.h"

#include "platform/Log.h"
#include "webhost/BridgeHelpers.h"

namespace quro {
namespace {

constexpr std::string_view kCategory = "MyMainViewController";

// Used only for logging. A missing value gives "(null)", a string is shown without quotes, and
// anything else is its JSON text. For example, the number 5 logs as 5 and {"a":1} as its
// serialized object.
std::string described(const json::Value* value) {
    if (!value)
        return "(null)";
    return value->is_string() ? value->get<std::string>() : json::serialize(*value);
}

} // namespace

PlaybackMessageHandler::PlaybackMessageHandler(std::shared_ptr<PagePlayback> playback) : playback_(std::move(playback)) {}

void PlaybackMessageHandler::userContentController(const ScriptMessage& message) {
    const auto& name = message.name;
    const auto& body = message.body;
    if (name == "setPlaybackMode") {
        playback_->setPlaybackIsLocal(flagForKey(body, "isLocalPlayback"), textForKey(body, "playerId"));
    } else if (name == "playVideo") {
        playVideo(body);
    } else if (name == "playAudio") {
        playAudio(body);
    } else if (name == "sendMpvCommand") {
        const auto* command = safeObjectForKey(body, "command");
        const auto* argument = safeObjectForKey(body, "arg");
        log("Mpv Command: " + described(command) + ", with arg: " + described(argument), kCategory);
        // Logged in every case, but executed only when the command is a string. A missing "arg" is
        // sent as a default-constructed json::Value.
        if (command && command->is_string())
            playback_->execute(command->get<std::string>(), argument ? *argument : json::Value());
    } else if (name == "queueItems") {
        const auto items = jsonTextForKey(body, "items");
        // A missing "items" or one that mediaItemsFromJson rejects still calls queueItems, with an
        // empty list.
        auto entries = items ? MediaItem::mediaItemsFromJson(*items) : std::nullopt;
        playback_->queueItems(entries.value_or(std::vector<std::shared_ptr<MediaItem>>{}), flagForKey(body, "next"));
    } else if (name == "removeFromPlaylist") {
        // The indexes go straight to playback as read, with no range check here.
        playback_->removeFromPlaylistAtIndex(int32ForKey(body, "index"));
    } else if (name == "movePlaylistItem") {
        playback_->movePlaylistItemFromIndex(int32ForKey(body, "oldIndex"), int32ForKey(body, "newIndex"));
    }
}

void PlaybackMessageHandler::playVideo(const json::Value& body) {
    const auto path = textForKey(body, "path");
    // A missing path is logged as "(null)" and still handed on as an empty optional.
    log("Mpv Command: playVideo, with path: " + path.value_or("(null)"), kCategory);
    // Playback is switched to local, with no player id, before the video starts.
    playback_->setPlaybackIsLocal(true, std::nullopt);
    playback_->playVideo(path, flagForKey(body, "isLocal"), textForKey(body, "itemId"), textForKey(body, "itemJson"),
                         textForKey(body, "mediaSourceJson"), flagForKey(body, "isTranscoding"),
                         int64ForKey(body, "startPosMs"), int32ForKey(body, "videoStreamIndex"),
                         int32ForKey(body, "audioStreamIndex"), int32ForKey(body, "subtitleStreamIndex"),
                         textForKey(body, "posterUrl"));
}

void PlaybackMessageHandler::playAudio(const json::Value& body) {
    // Same switch to local as playVideo. The items go on as JSON text, not parsed here.
    playback_->setPlaybackIsLocal(true, std::nullopt);
    playback_->playAudio(jsonTextForKey(body, "items"), flagForKey(body, "isLocal"), textForKey(body, "mediaSourceJson"),
                         int32ForKey(body, "startIndex"), int64ForKey(body, "startPosMs"));
}

} // namespace quro
