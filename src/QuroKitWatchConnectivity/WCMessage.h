// The one message that the application and the watch exchange, and its dictionary form, which is the
// wire format of every message, reply, application context and user-info transfer.
//
// Dictionary form:
//   "command"         text: the command's raw value                              always
//   "timestamp"       date (a date value, never a number or text)                  always
//   "playbackData"    data: the UTF-8 compact JSON of `WCPlaybackData`            when present and encodable
//   "credentialsData" data: the UTF-8 compact JSON of `WCCredentialsData`         when present and encodable
//
// A plain value: copies share their library items (which are reference records) but nothing else.
// Every operation may run on any thread.
#pragma once

#include "QuroKitWatchConnectivity/Command.h"
#include "QuroKitWatchConnectivity/PropertyListValue.h"
#include "QuroKitWatchConnectivity/WCCredentialsData.h"
#include "QuroKitWatchConnectivity/WCPlaybackData.h"
#include "platform/Date.h"

#include <optional>

namespace quro {

class WCMessage {
public:
    /// A message stamped with the current time.
    ///
    /// Precondition: the payload the command needs is present: "updateCredentials" needs
    /// `credentialsData`; "startPlayback" needs `playbackData` with items (an empty list is
    /// enough); "sendPlayerCommand" with a command; "plyabackStateUpdate" with a playback state.
    /// Breaking it is a programming error: the process stops with "Fatal error: " and the name of
    /// the missing payload. Messages from the peer never come through here (see `fromDictionary`).
    explicit WCMessage(Command command, std::optional<WCCredentialsData> credentialsData = std::nullopt,
                       std::optional<WCPlaybackData> playbackData = std::nullopt);

    Command command() const { return command_; }
    void setCommand(Command command) { command_ = command; }

    const std::optional<WCCredentialsData>& credentialsData() const { return credentialsData_; }
    void setCredentialsData(std::optional<WCCredentialsData> credentialsData) {
        credentialsData_ = std::move(credentialsData);
    }

    const std::optional<WCPlaybackData>& playbackData() const { return playbackData_; }
    void setPlaybackData(std::optional<WCPlaybackData> playbackData) { playbackData_ = std::move(playbackData); }

    /// When the message was built; carried unchanged through the dictionary form.
    platform::Date timestamp() const { return timestamp_; }

    /// The dictionary form. Never fails: a payload that does not encode is left out, silently.
    PropertyListDictionary toDictionary() const;

    /// The message a dictionary holds, or none. Never stops the process, whatever the peer sends.
    /// - No text "command" that is exactly one of the raw values: logs "Warning: WCMessage missing
    ///   command! " and the dictionary's description (category "WCMessage"), gives none.
    /// - No date "timestamp": logs "Warning: WCMessage missing timestamp! " likewise, gives none.
    /// - A payload key that is not data, or whose JSON does not read, leaves that payload absent
    ///   and logs nothing.
    /// Other keys are ignored, and the command's payload is not required.
    static std::optional<WCMessage> fromDictionary(const PropertyListDictionary& dictionary);

private:
    struct Received {};
    WCMessage(Received, Command command, platform::Date timestamp);

    Command command_;
    std::optional<WCCredentialsData> credentialsData_;
    std::optional<WCPlaybackData> playbackData_;
    platform::Date timestamp_;
};

} // namespace quro
