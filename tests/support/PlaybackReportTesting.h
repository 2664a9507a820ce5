// Builders and waits shared by the tests of the playback reports and the sync endpoints.
#pragma once

#include "QuroKitModel/PlaybackProgressInfo.h"
#include "QuroKitModel/PlaybackStopInfo.h"
#include "QuroKitModel/ServerInfo.h"
#include "QuroKitModel/DeviceInfo.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

namespace quro::testing {

// The server the reports go to. userId defaults to "user-1"; passing std::nullopt gives a server
// with no user id.
inline ServerInfo reportingServerInfo(std::optional<std::string> userId = "user-1") {
    ServerInfo info;
    info.Id = "server-1";
    info.Name = "Living Room";
    info.AccessToken = "token-1";
    info.UserId = std::move(userId);
    return info;
}

inline DeviceInfo reportingDeviceInfo() { return DeviceInfo("device-1", "Den PC", "1.2.3", "Quro"); }

// Builds a progress report for itemId on the same "source-1" and "session-1" that stopReport uses.
// The event defaults to TimeUpdate, and the position stays empty unless one is given.
inline PlaybackProgressInfo progressReport(std::string itemId, ProgressEvent event = ProgressEvent::TimeUpdate,
                                           std::optional<Ticks> positionTicks = std::nullopt) {
    PlaybackProgressInfo info(true, std::move(itemId), "source-1", false, 0, 1, false, "session-1",
                              RepeatMode::RepeatNone, 0);
    info.EventName = event;
    info.PositionTicks = positionTicks;
    return info;
}

// Builds a stop report with the source and session of progressReport, so a test can pair a stop
// with the progress reports before it.
inline PlaybackStopInfo stopReport(std::string itemId, std::optional<Ticks> positionTicks = std::nullopt) {
    PlaybackStopInfo info(0, 1, std::move(itemId), "source-1", "session-1");
    info.PositionTicks = positionTicks;
    return info;
}

/// How many captured lines of category "ApiClient" begin with `prefix`.
inline std::size_t linesStartingWith(const platform::CapturingLogSink& sink, const std::string& prefix) {
    const auto lines = sink.messages("ApiClient");
    // rfind(prefix, 0) matches only at position 0: a prefix of "POST" counts "POST /Sessions" but
    // not "x POST".
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

/// Runs the main queue until `count` lines beginning with `prefix` were logged.
inline bool waitForLines(const platform::CapturingLogSink& sink, const std::string& prefix, std::size_t count = 1) {
    // Lines logged before the call count toward `count` too. Gives false after 30 seconds.
    return platform::MainQueue::runUntil([&] { return linesStartingWith(sink, prefix) >= count; },
                                         std::chrono::seconds(30));
}

} // namespace quro::testing
