// A system volume that tests move by hand: it records every volume asked for and tells its
// observers synchronously, on the calling thread, when a test changes the output volume.
#pragma once

#include "platform/SystemVolume.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quro::testing {

class FakeSystemVolume : public platform::SystemVolume {
public:
    explicit FakeSystemVolume(std::optional<float> outputVolume = std::nullopt) : volume_(outputVolume) {}

    std::optional<float> outputVolume() const override {
        std::lock_guard lock(mutex_);
        return volume_;
    }

    /// Only recorded: the output volume moves when a test calls `changeOutputVolume`.
    void setOutputVolume(float volume) override {
        std::lock_guard lock(mutex_);
        requested_.push_back(volume);
    }

    ObserverId addObserver(Observer observer) override {
        std::lock_guard lock(mutex_);
        ++registrations_;
        observers_.emplace(nextId_, std::move(observer));
        return nextId_++;
    }

    ObserverId addOutputObserver(OutputObserver observer) override {
        std::lock_guard lock(mutex_);
        outputObservers_.emplace(nextId_, std::move(observer));
        return nextId_++;
    }

    void removeObserver(ObserverId id) override {
        std::lock_guard lock(mutex_);
        observers_.erase(id);
        outputObservers_.erase(id);
    }

    /// The output in use changes; every output observer hears it.
    void changeOutput(OutputChange change) {
        std::map<ObserverId, OutputObserver> observers;
        {
            std::lock_guard lock(mutex_);
            observers = outputObservers_;
        }
        for (const auto& [id, observer] : observers)
            observer(change);
    }

    platform::SystemVolumeAvailability availability() const override {
        return platform::SystemVolumeAvailability::available;
    }

    /// The system's volume moves to `volume`; every observer hears it.
    void changeOutputVolume(float volume) {
        std::map<ObserverId, Observer> observers;
        {
            std::lock_guard lock(mutex_);
            volume_ = volume;
            observers = observers_;
        }
        for (const auto& [id, observer] : observers)
            observer(volume);
    }

    /// The volumes asked for through `setOutputVolume`, in order.
    std::vector<float> requestedVolumes() const {
        std::lock_guard lock(mutex_);
        return requested_;
    }

    /// Registrations now in place.
    std::size_t observerCount() const {
        std::lock_guard lock(mutex_);
        return observers_.size();
    }

    /// Registrations ever made.
    std::size_t registrationCount() const {
        std::lock_guard lock(mutex_);
        return registrations_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<float> volume_;
    std::vector<float> requested_;
    std::map<ObserverId, Observer> observers_;
    std::map<ObserverId, OutputObserver> outputObservers_;
    ObserverId nextId_ = 1;
    std::size_t registrations_ = 0;
};

} // namespace quro::testing
