/*
 * Passes logind's PrepareForSleep signal to an observer and gets the system bus connection without
 * blocking. The watch and its callbacks share one State through heap copies of a shared_ptr. One
 * copy goes with g_bus_get and is freed when busArrived returns. Another goes with the signal
 * subscription and is freed by its destroy notifier. The destructor sets released, cancels the bus
 * request and unsubscribes, so a bus reply or a queued signal that lands later does nothing.
 */
#include "platform/SleepWatch.h"

#include <gio/gio.h>

namespace quro::platform {
namespace {

// Shared with the pending bus request, which may finish after the watch is gone.
struct State {
    // Called for each signal whose payload is one boolean, as long as the watch has not been
    // released; an empty observer is skipped.
    SleepWatch::Observer observer;
    // Set first thing in the destructor; both callbacks check it, so work that finishes after
    // release neither keeps the connection nor calls the observer.
    bool released = false;
    // An owned reference, set only when the bus arrives before release; the destructor
    // unsubscribes and drops it. A subscription of 0 means none.
    GDBusConnection* connection = nullptr;
    guint subscription = 0;
};

class LogindSleepWatch final : public SleepWatch {
public:
    explicit LogindSleepWatch(SleepWatch::Observer observer) : state_(std::make_shared<State>()) {
        state_->observer = std::move(observer);
        cancellable_ = g_cancellable_new();
        // The last argument is a new heap copy of the shared_ptr, so the state lives until
        // busArrived runs and deletes it, even when the request is cancelled.
        g_bus_get(G_BUS_TYPE_SYSTEM, cancellable_, &LogindSleepWatch::busArrived,
                  new std::shared_ptr<State>(state_));
    }

    ~LogindSleepWatch() override {
        state_->released = true;
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
        if (state_->connection) {
            g_dbus_connection_signal_unsubscribe(state_->connection, state_->subscription);
            g_object_unref(state_->connection);
            state_->connection = nullptr;
        }
    }

private:
    static void busArrived(GObject*, GAsyncResult* result, gpointer data) {
        // Takes ownership of the copy made in the constructor, so it is freed on every return path
        // below.
        const std::unique_ptr<std::shared_ptr<State>> held(static_cast<std::shared_ptr<State>*>(data));
        auto& state = **held;
        GError* error = nullptr;
        GDBusConnection* connection = g_bus_get_finish(result, &error);
        if (!connection) {
            // Containers and build machines have no system bus; nothing to watch there.
            g_clear_error(&error);
            return;
        }
        // The watch may have been released while the request was completing; the destructor has
        // then already run, so the connection is dropped here.
        if (state.released) {
            g_object_unref(connection);
            return;
        }
        state.connection = connection;
        // A signal already queued may still arrive after unsubscribing: it holds the state too.
        state.subscription = g_dbus_connection_signal_subscribe(
            connection, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &LogindSleepWatch::signalArrived,
            new std::shared_ptr<State>(*held),
            +[](gpointer held) { delete static_cast<std::shared_ptr<State>*>(held); });
    }

    static void signalArrived(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* parameters, gpointer data) {
        auto& state = **static_cast<std::shared_ptr<State>*>(data);
        // A payload other than a single boolean is ignored, as is any signal that lands after
        // release.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")) || state.released || !state.observer)
            return;
        gboolean goingToSleep = FALSE;
        g_variant_get(parameters, "(b)", &goingToSleep);
        state.observer(goingToSleep != FALSE);
    }

    std::shared_ptr<State> state_;
    GCancellable* cancellable_ = nullptr;
};

} // namespace

std::unique_ptr<SleepWatch> makeLogindSleepWatch(SleepWatch::Observer observer) {
    return std::make_unique<LogindSleepWatch>(std::move(observer));
}

} // namespace quro::platform
