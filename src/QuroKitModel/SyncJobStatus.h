// The status of a sync job as the server reports it, and of every downloaded item in the offline
// store.
#pragma once

#include "platform/Json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quro {

enum class SyncJobStatus : std::int16_t {
    Queued = 0,
    Converting = 1,
    ReadyToTransfer = 2,
    Transferring = 3,
    Completed = 4,
    CompletedWithError = 5,
    Failed = 6,
};

/// The statuses under which the offline store counts an item as downloaded.
inline constexpr std::array<SyncJobStatus, 2> downloadedSyncJobStatuses = {SyncJobStatus::Completed,
                                                                           SyncJobStatus::CompletedWithError};

/// `Completed` or `CompletedWithError`.
constexpr bool isDownloaded(SyncJobStatus status) {
    return status == SyncJobStatus::Completed || status == SyncJobStatus::CompletedWithError;
}

/// 0 to 6 give their status; any other number gives none.
std::optional<SyncJobStatus> syncJobStatusFromRawValue(std::int16_t rawValue);
constexpr std::int16_t rawValue(SyncJobStatus status) {
    return static_cast<std::int16_t>(status);
}

/// The status whose name ("Queued" ... "Failed") equals `name` exactly, case included; otherwise
/// none.
std::optional<SyncJobStatus> syncJobStatusNamed(std::string_view name);
std::string_view name(SyncJobStatus status);

namespace json {

/// Read from one of the seven names (exactly), or else from a 16-bit integer: 0 to 6 give their
/// status and any other number that fits gives `Queued`. Any other value fails with the integer's
/// error (a text that is no name: typeMismatch; a fraction or a number beyond 16 bits:
/// dataCorrupted). Written as its number.
template <> struct Coder<SyncJobStatus> {
    static SyncJobStatus decode(const Decoder& decoder);
    static void encode(Encoder& encoder, SyncJobStatus status) { encoder.set(rawValue(status)); }
};

} // namespace json
} // namespace quro
