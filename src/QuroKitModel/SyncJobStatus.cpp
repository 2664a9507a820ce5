/*
 * Maps sync job statuses to and from their numbers and names through one name table whose
 * positions equal the raw values. The JSON coder tries a name first and falls back to a number.
 */
#include "QuroKitModel/SyncJobStatus.h"

#include "QuroKitModel/NamedCase.h"

namespace quro {

namespace {

// Index i holds the name of the status with raw value i, so this order must match the enum
// exactly.
constexpr std::array<std::string_view, 7> kNames = {
    "Queued", "Converting", "ReadyToTransfer", "Transferring", "Completed", "CompletedWithError", "Failed",
};

} // namespace

std::optional<SyncJobStatus> syncJobStatusFromRawValue(std::int16_t rawValue) {
    // The table size bounds the range: seven names accept 0 to 6, and negatives give none.
    if (rawValue >= 0 && rawValue < static_cast<std::int16_t>(kNames.size()))
        return static_cast<SyncJobStatus>(rawValue);
    return std::nullopt;
}

std::optional<SyncJobStatus> syncJobStatusNamed(std::string_view name) {
    return detail::caseNamed<SyncJobStatus>(kNames, name);
}

std::string_view name(SyncJobStatus status) {
    // at() throws for a value outside the table, such as a status cast from 7.
    return kNames.at(static_cast<std::size_t>(rawValue(status)));
}

SyncJobStatus json::Coder<SyncJobStatus>::decode(const Decoder& decoder) {
    // A text that names no status falls through to the integer read, which then fails with its own
    // error.
    if (decoder.value().is_string())
        if (auto status = syncJobStatusNamed(decoder.value().get_ref<const std::string&>()))
            return *status;
    // Servers that send numbers may send statuses newer than ours; those count as queued.
    return syncJobStatusFromRawValue(decoder.decode<std::int16_t>()).value_or(SyncJobStatus::Queued);
}

} // namespace quro
