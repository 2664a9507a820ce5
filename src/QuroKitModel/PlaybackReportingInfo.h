// What the playback start, progress and stop reports have in common.
#pragma once

#include "platform/Json.h"

#include <concepts>
#include <cstdint>
#include <optional>

namespace quro {

/// A count of 100-nanosecond units: 10,000 ticks make one millisecond.
using Ticks = std::int64_t;

/// A report body: JSON-codable, with a read/write position. Code that treats both reports alike
/// (the offline-aware client) takes a `PlaybackReportingInfo auto&`.
template <class T>
concept PlaybackReportingInfo = json::EncodableRecord<T> && json::DecodableRecord<T> && requires(T& report) {
    { report.PositionTicks } -> std::same_as<std::optional<Ticks>&>;
};

} // namespace quro
