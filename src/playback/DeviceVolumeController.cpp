/*
 * Turns level requests and steps into a target between 0 and 1 and schedules it on the system
 * volume after a short delay; a step first reads the current volume and adds or subtracts 0.05.
 */
#include "playback/DeviceVolumeController.h"

#include "platform/Scheduler.h"

#include <algorithm>
#include <chrono>

namespace quro {

namespace {

constexpr auto kApplyDelay = std::chrono::milliseconds(10);
constexpr float kStep = 0.05f;

} // namespace

DeviceVolumeController::DeviceVolumeController(std::shared_ptr<platform::SystemVolume> systemVolume)
    : systemVolume_(std::move(systemVolume)) {}

void DeviceVolumeController::setVolume(std::int64_t level) {
    // For example 150 becomes 100 and then 1.0, and -3 becomes 0.
    applyVolume(static_cast<float>(std::clamp<std::int64_t>(level, 0, 100)) / 100.0f);
}

void DeviceVolumeController::volumeUp() {
    if (const auto current = systemVolume_->outputVolume())
        applyVolume(*current + kStep);
}

void DeviceVolumeController::volumeDown() {
    if (const auto current = systemVolume_->outputVolume())
        applyVolume(*current - kStep);
}

void DeviceVolumeController::applyVolume(float volume) {
    // Limits the value to 0 through 1; a NaN fails both tests and becomes 0.
    const float limited = volume > 1.0f ? 1.0f : (volume > 0.0f ? volume : 0.0f);
    // The task holds its own shared_ptr, which keeps the system volume alive until the task runs.
    platform::Scheduler::shared().schedule(kApplyDelay, [systemVolume = systemVolume_, limited] {
        systemVolume->setOutputVolume(limited);
    });
}

} // namespace quro
