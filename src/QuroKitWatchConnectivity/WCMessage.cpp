/*
 * Builds watch messages, checks that locally built ones carry the payload their command needs, and
 * converts messages to and from the dictionary form. Outgoing payloads are JSON-encoded into data
 * values. Incoming dictionaries are read leniently: only a missing command or timestamp rejects a
 * message, while a bad payload just becomes absent. The private Received constructor skips the
 * payload check, so peer data never aborts.
 */
#include "QuroKitWatchConnectivity/WCMessage.h"

#include "platform/Log.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

namespace quro {

namespace {

constexpr std::string_view kCategory = "WCMessage";
constexpr const char* kCommandKey = "command";
constexpr const char* kTimestampKey = "timestamp";
constexpr const char* kPlaybackDataKey = "playbackData";
constexpr const char* kCredentialsDataKey = "credentialsData";

// Writes to stderr and aborts instead of throwing, so a missing payload stops the process even
// where exceptions are caught; the flush puts the text out before abort.
[[noreturn]] void fatalError(const char* message) {
    std::fprintf(stderr, "Fatal error: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

// Checks presence only: an items list of length zero passes for startPlayback, getCredentials
// needs nothing, and a payload the command does not use is allowed.
void requirePayload(Command command, const std::optional<WCCredentialsData>& credentialsData,
                    const std::optional<WCPlaybackData>& playbackData) {
    switch (command) {
    case Command::updateCredentials:
        if (!credentialsData)
            fatalError("WCSession: Failed to provide WCCredentialsData for updateCredentials command.");
        break;
    case Command::getCredentials:
        break;
    case Command::startPlayback:
        if (!playbackData || !playbackData->items())
            fatalError("WCSession: Failed to provide BaseItemDto for startPlayback command.");
        break;
    case Command::sendPlayerCommand:
        if (!playbackData || !playbackData->command())
            fatalError("WCSession: Failed to provide PlayerCommandWrapper for sendPlayerCommand.");
        break;
    case Command::plyabackStateUpdate:
        if (!playbackData || !playbackData->playbackState())
            fatalError("WCSession: Failed to provide WCPlaybackStateUpdateData for plyabackStateUpdate command.");
        break;
    }
}

// Stores the payload's JSON text byte for byte as a data value, replacing any value already under
// the key; an absent optional adds no key.
template <class Payload> void putPayload(PropertyListDictionary& dictionary, const char* key,
                                         const std::optional<Payload>& payload) {
    if (!payload)
        return;
    try {
        const std::string text = json::encode(*payload);
        dictionary.insert_or_assign(key, PropertyListValue::Data(text.begin(), text.end()));
    } catch (const std::exception&) {
        // Left out without a word: the receiver handles a missing payload.
    }
}

// Gives none for a missing key, a value of another kind (such as text holding JSON), or bytes
// whose JSON does not decode; the bytes are viewed as text in place.
template <class Payload> std::optional<Payload> readPayload(const PropertyListDictionary& dictionary,
                                                            const char* key) {
    const auto found = dictionary.find(key);
    if (found == dictionary.end())
        return std::nullopt;
    const auto* data = found->second.asData();
    if (!data)
        return std::nullopt;
    try {
        return json::decode<Payload>(
            std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

WCMessage::WCMessage(Command command, std::optional<WCCredentialsData> credentialsData,
                     std::optional<WCPlaybackData> playbackData)
    : command_(command)
    , credentialsData_(std::move(credentialsData))
    , playbackData_(std::move(playbackData))
    , timestamp_(platform::Date::now()) {
    requirePayload(command_, credentialsData_, playbackData_);
}

WCMessage::WCMessage(Received, Command command, platform::Date timestamp)
    : command_(command)
    , timestamp_(timestamp) {}

PropertyListDictionary WCMessage::toDictionary() const {
    PropertyListDictionary dictionary{
        {kCommandKey, std::string(rawValue(command_))},
        {kTimestampKey, timestamp_},
    };
    putPayload(dictionary, kPlaybackDataKey, playbackData_);
    putPayload(dictionary, kCredentialsDataKey, credentialsData_);
    return dictionary;
}

std::optional<WCMessage> WCMessage::fromDictionary(const PropertyListDictionary& dictionary) {
    std::optional<Command> command;
    if (const auto found = dictionary.find(kCommandKey); found != dictionary.end())
        if (const auto* text = found->second.asText())
            command = fromRawValue<Command>(*text);
    if (!command) {
        log("Warning: WCMessage missing command! " + describe(dictionary), kCategory);
        return std::nullopt;
    }

    // Only a date value counts; a number or text under "timestamp" is treated as missing.
    const platform::Date* timestamp = nullptr;
    if (const auto found = dictionary.find(kTimestampKey); found != dictionary.end())
        timestamp = found->second.asDate();
    if (!timestamp) {
        log("Warning: WCMessage missing timestamp! " + describe(dictionary), kCategory);
        return std::nullopt;
    }

    // Uses the Received constructor so that a peer's message lacking its command's payload does
    // not abort, and so that it keeps the peer's timestamp instead of now.
    WCMessage message(Received{}, *command, *timestamp);
    message.playbackData_ = readPayload<WCPlaybackData>(dictionary, kPlaybackDataKey);
    message.credentialsData_ = readPayload<WCCredentialsData>(dictionary, kCredentialsDataKey);
    return message;
}

} // namespace quro
