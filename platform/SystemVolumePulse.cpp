// The system volume on the PulseAudio client library, driven by the GLib default main context so
// that every server call and callback stays on the main queue without blocking it.
#include "platform/SystemVolume.h"

#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/NoDestructor.h"
#include "platform/OutputPortTracker.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/glib-mainloop.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/volume.h>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quro::platform {

namespace {

constexpr std::string_view kCategory = "SystemVolume";
// Minimum time between connection attempts started by retryWhenNotAvailable: an operation 4
// seconds after a failed attempt does not reconnect, one 12 seconds after does.
constexpr auto kRetryInterval = std::chrono::seconds(10);

// Clamps to 0 to 1: 1.7 gives 1, -0.2 gives 0, 0.4 stays. A NaN fails both comparisons and gives
// 0.
float limitedToUnit(float volume) {
    return volume > 1.0f ? 1.0f : (volume > 0.0f ? volume : 0.0f);
}

// The server calls here run without waiting; dropping the returned operation handle at once does
// not cancel the request, so its callbacks still arrive. A null handle, from a call that failed,
// is skipped.
void release(pa_operation* operation) {
    if (operation)
        pa_operation_unref(operation);
}

// Connection, sink and pending state is touched on the main queue only, where the client library
// calls back; mutex_ guards what any thread reads: availability, the last volume and the
// observers.
class SystemVolumePulse final : public SystemVolume, public std::enable_shared_from_this<SystemVolumePulse> {
public:
    // The context is dropped before the GLib main loop it was created on is freed.
    ~SystemVolumePulse() override {
        dropContext();
        if (mainloop_)
            pa_glib_mainloop_free(mainloop_);
    }

    /// Starts the first connection on the main queue.
    void begin() {
        onMainQueue([](SystemVolumePulse& self) { self.connect(); });
    }

    std::optional<float> outputVolume() const override {
        std::lock_guard lock(mutex_);
        return volume_;
    }

    void setOutputVolume(float volume) override {
        // Clamped on the caller's thread, so 1.3 is queued as 1.
        const float target = limitedToUnit(volume);
        onMainQueue([target](SystemVolumePulse& self) { self.applyOnMainQueue(target); });
    }

    ObserverId addObserver(Observer observer) override {
        ObserverId id;
        {
            std::lock_guard lock(mutex_);
            id = nextObserverId_++;
            observers_.emplace(id, std::make_shared<Observer>(std::move(observer)));
        }
        // Registering counts as an operation: a notAvailable backend may start a new attempt here,
        // at most once per kRetryInterval.
        onMainQueue([](SystemVolumePulse& self) { self.retryWhenNotAvailable(); });
        return id;
    }

    ObserverId addOutputObserver(OutputObserver observer) override {
        ObserverId id;
        {
            std::lock_guard lock(mutex_);
            id = nextObserverId_++;
            outputObservers_.emplace(id, std::make_shared<OutputObserver>(std::move(observer)));
        }
        onMainQueue([](SystemVolumePulse& self) { self.retryWhenNotAvailable(); });
        return id;
    }

    // Both maps are searched because both kinds of registration draw ids from one counter, so an
    // id names at most one registration.
    void removeObserver(ObserverId id) override {
        std::lock_guard lock(mutex_);
        observers_.erase(id);
        outputObservers_.erase(id);
    }

    SystemVolumeAvailability availability() const override {
        std::lock_guard lock(mutex_);
        return availability_;
    }

private:
    // Everything below runs on the main queue only.

    void onMainQueue(std::function<void(SystemVolumePulse&)> work) {
        // On the main thread the work runs at once, even from inside a callback; elsewhere it is
        // posted with only a weak reference, so work that arrives after the object is gone is
        // dropped.
        if (MainQueue::isMainThread()) {
            work(*this);
            return;
        }
        MainQueue::async([weak = weak_from_this(), work = std::move(work)] {
            if (const auto self = weak.lock())
                work(*self);
        });
    }

    void connect() {
        // Each attempt starts from a new context; the previous one, possibly failed, is released
        // here rather than inside its own callbacks.
        dropContext();
        // Stamped before connecting, so a failure reported later by callback still counts toward
        // the retry interval.
        lastAttempt_ = std::chrono::steady_clock::now();
        setAvailability(SystemVolumeAvailability::connecting);
        // Made once and reused by every attempt; nullptr ties the client library to the GLib
        // default main context.
        if (!mainloop_)
            mainloop_ = pa_glib_mainloop_new(nullptr);
        context_ = pa_context_new(pa_glib_mainloop_get_api(mainloop_), "Quro");
        if (!context_) {
            becomeNotAvailable("the audio client library could not start");
            return;
        }
        pa_context_set_state_callback(context_, &SystemVolumePulse::stateChanged, this);
        // Never start a sound server of our own: only one the desktop runs counts.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            becomeNotAvailable(pa_strerror(pa_context_errno(context_)));
    }

    // A failed context is kept until the next attempt or the end: releasing it from inside its own
    // callbacks is not allowed.
    void dropContext() {
        if (!context_)
            return;
        // Callbacks are cleared first: disconnecting moves the context to TERMINATED, which
        // stateChanged would otherwise turn into notAvailable during a new attempt.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
        // Sink knowledge belonged to the old connection; zero channels make applyOnMainQueue wait
        // for a fresh sink reply.
        sinkName_.clear();
        sinkVolume_.channels = 0;
    }

    // Only a failed backend retries, and only once kRetryInterval has passed since the last
    // attempt; connecting or available backends are left alone.
    void retryWhenNotAvailable() {
        if (availability() == SystemVolumeAvailability::notAvailable &&
            std::chrono::steady_clock::now() - lastAttempt_ >= kRetryInterval)
            connect();
    }

    void applyOnMainQueue(float target) {
        // Applied directly only once the context is ready and the default sink's channel volumes
        // are known.
        if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY && sinkVolume_.channels > 0) {
            pa_cvolume volume = sinkVolume_;
            // Scaling sets the loudest channel to the target and the others in proportion:
            // channels at 0.5 and 0.25 of nominal with target 0.8 become 0.8 and 0.4.
            pa_cvolume_scale(&volume, static_cast<pa_volume_t>(std::lround(target * PA_VOLUME_NORM)));
            // No completion callback: the new level returns through the sink change event,
            // askForSink and sinkInfoArrived, which tell the observers.
            release(pa_context_set_sink_volume_by_name(context_, sinkName_.c_str(), &volume, nullptr, nullptr));
            return;
        }
        // A failed backend may start a new attempt here, which sets connecting, so the request
        // below can then be kept.
        retryWhenNotAvailable();
        // Wanted as soon as the output is known; dropped when the attempt fails.
        if (availability() == SystemVolumeAvailability::connecting)
            pendingVolume_ = target;
    }

    static void stateChanged(pa_context* context, void* userdata) {
        auto& self = *static_cast<SystemVolumePulse*>(userdata);
        switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            // Cleared so that the next loss of the server is logged again.
            self.loggedNotAvailable_ = false;
            self.setAvailability(SystemVolumeAvailability::available);
            // Server events reveal a new default sink, sink events its volume or removal, and card
            // events a port's availability.
            pa_context_set_subscribe_callback(context, &SystemVolumePulse::eventArrived, userdata);
            release(pa_context_subscribe(
                context,
                static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER |
                                                    PA_SUBSCRIPTION_MASK_CARD),
                nullptr, nullptr));
            self.askForDefaultSink();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            self.becomeNotAvailable(pa_strerror(pa_context_errno(context)));
            break;
        default:
            break;
        }
    }

    static void eventArrived(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* userdata) {
        auto& self = *static_cast<SystemVolumePulse*>(userdata);
        // The event type packs facility and kind; the library's masks split them.
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            self.askForDefaultSink(); // the default output may have changed
        } else if (facility == PA_SUBSCRIPTION_EVENT_SINK && index == self.sinkIndex_ &&
                   kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            // The removed sink's port history no longer applies; observers hear that the output
            // went away.
            self.portTracker_.reset();
            self.tellOutputChange(OutputChange::oldDeviceUnavailable);
        } else if ((facility == PA_SUBSCRIPTION_EVENT_SINK && index == self.sinkIndex_ &&
                    kind == PA_SUBSCRIPTION_EVENT_CHANGE) ||
                   (facility == PA_SUBSCRIPTION_EVENT_CARD && kind == PA_SUBSCRIPTION_EVENT_CHANGE)) {
            // A port's availability changes on its card; the sink may not report it itself.
            self.askForSink();
        }
    }

    void askForDefaultSink() {
        // Every default-sink lookup goes through server info, whose reply chains into a sink
        // query.
        release(pa_context_get_server_info(context_, &SystemVolumePulse::serverInfoArrived, this));
    }

    void askForSink() {
        // Nothing to ask until the server has named a default sink.
        if (!sinkName_.empty())
            release(pa_context_get_sink_info_by_name(context_, sinkName_.c_str(), &SystemVolumePulse::sinkInfoArrived,
                                                     this));
    }

    static void serverInfoArrived(pa_context*, const pa_server_info* info, void* userdata) {
        auto& self = *static_cast<SystemVolumePulse*>(userdata);
        // A reply with no default sink name keeps the previous sink state in place.
        if (!info || !info->default_sink_name || !*info->default_sink_name)
            return;
        // On a new default sink, index, channel volumes and port history are reset, so events for
        // the old sink no longer match and applyOnMainQueue waits for the new sink's volume.
        if (self.sinkName_ != info->default_sink_name) {
            self.sinkName_ = info->default_sink_name;
            self.sinkIndex_ = PA_INVALID_INDEX;
            self.sinkVolume_.channels = 0;
            self.portTracker_.reset();
        }
        self.askForSink();
    }

    static void sinkInfoArrived(pa_context*, const pa_sink_info* info, int endOfList, void* userdata) {
        auto& self = *static_cast<SystemVolumePulse*>(userdata);
        // Replies for a sink that stopped being the default are stale.
        if (endOfList != 0 || !info || !info->name || self.sinkName_ != info->name || !pa_cvolume_valid(&info->volume))
            return;
        // The index lets events be matched to this sink; the full channel volume lets a later
        // setting keep the balance.
        self.sinkIndex_ = info->index;
        self.sinkVolume_ = info->volume;
        self.notePorts(*info);
        // The loudest channel is the reported volume: channels at 0.6 and 0.3 of nominal read 0.6;
        // a channel at 1.5 times nominal reads 1.
        self.storeVolume(limitedToUnit(static_cast<float>(pa_cvolume_max(&info->volume)) / PA_VOLUME_NORM));
        // A volume asked for while connecting is applied once the channels are known; exchange
        // clears it before the nested apply.
        if (const auto pending = std::exchange(self.pendingVolume_, std::nullopt))
            self.applyOnMainQueue(*pending);
    }

    void notePorts(const pa_sink_info& info) {
        std::vector<OutputPortTracker::Port> ports;
        // Ports without a name are skipped; only PA_PORT_AVAILABLE_NO counts as unavailable, so an
        // unknown availability counts as available.
        for (std::uint32_t i = 0; i < info.n_ports; ++i)
            if (info.ports[i] && info.ports[i]->name)
                ports.push_back({info.ports[i]->name, info.ports[i]->available != PA_PORT_AVAILABLE_NO});
        // A sink with no active port passes an empty name.
        const std::string active = info.active_port && info.active_port->name ? info.active_port->name : "";
        // The tracker compares with its previous call and returns a change only when it finds one.
        if (const auto change = portTracker_.note(active, ports))
            tellOutputChange(*change);
    }

    void tellOutputChange(OutputChange change) {
        std::vector<std::pair<ObserverId, std::shared_ptr<OutputObserver>>> observers;
        {
            std::lock_guard lock(mutex_);
            // Observers are copied under the lock and called outside it, so one may add or remove
            // registrations while being told.
            observers.assign(outputObservers_.begin(), outputObservers_.end());
        }
        for (const auto& [id, observer] : observers) {
            {
                std::lock_guard lock(mutex_);
                // Checked again before each call, so an observer removed earlier in the same round
                // is not called.
                if (!outputObservers_.contains(id))
                    continue;
            }
            (*observer)(change);
        }
    }

    void becomeNotAvailable(const char* reason) {
        setAvailability(SystemVolumeAvailability::notAvailable);
        // A pending volume belongs to the failed attempt and is dropped.
        pendingVolume_.reset();
        // One log line per loss; stateChanged clears the flag when a connection becomes ready.
        if (loggedNotAvailable_)
            return;
        loggedNotAvailable_ = true;
        log(std::string("Volume control is not available: ") + reason, kCategory);
    }

    void setAvailability(SystemVolumeAvailability availability) {
        std::lock_guard lock(mutex_);
        availability_ = availability;
    }

    void storeVolume(float volume) {
        std::vector<std::pair<ObserverId, std::shared_ptr<Observer>>> observers;
        {
            std::lock_guard lock(mutex_);
            // An unchanged volume tells no one: repeated sink replies at one level reach observers
            // once.
            if (volume_ == volume)
                return;
            volume_ = volume;
            observers.assign(observers_.begin(), observers_.end());
        }
        for (const auto& [id, observer] : observers) {
            // An observer may remove others while they are being told.
            {
                std::lock_guard lock(mutex_);
                if (!observers_.contains(id))
                    continue;
            }
            (*observer)(volume);
        }
    }

    pa_glib_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    std::string sinkName_; // the default sink, once the server named it
    uint32_t sinkIndex_ = PA_INVALID_INDEX;
    pa_cvolume sinkVolume_{}; // no channels until the sink's volume is known
    // Asked for while connecting; applied when the sink's volume arrives.
    std::optional<float> pendingVolume_;
    OutputPortTracker portTracker_; // the default sink's port in use
    // Start of the latest connect, compared against kRetryInterval.
    std::chrono::steady_clock::time_point lastAttempt_;
    bool loggedNotAvailable_ = false;

    // Guards the members below, which any thread may read.
    mutable std::mutex mutex_;
    SystemVolumeAvailability availability_ = SystemVolumeAvailability::connecting;
    std::optional<float> volume_;
    // Shared by both kinds of observer, starting at 1 so that no id is 0.
    ObserverId nextObserverId_ = 1;
    std::map<ObserverId, std::shared_ptr<Observer>> observers_;
    std::map<ObserverId, std::shared_ptr<OutputObserver>> outputObservers_;
};

} // namespace

std::shared_ptr<SystemVolume> makePulseSystemVolume() {
    auto volume = std::make_shared<SystemVolumePulse>();
    // begin runs only after make_shared, since posting work off the main thread needs
    // weak_from_this.
    volume->begin();
    return volume;
}

std::shared_ptr<SystemVolume> SystemVolume::shared() {
    // Never destroyed: the connection must not be torn down off the main thread at exit.
    static const NoDestructor<std::shared_ptr<SystemVolume>> instance(makePulseSystemVolume());
    return *instance;
}

} // namespace quro::platform
