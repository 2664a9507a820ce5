/*
 * Keeps at most one current session and turns its events into listener calls. Each handler first
 * checks that the session is still `session_`, so a replaced session stays silent. The failure and
 * end handlers clear `session_` before telling listeners, so a listener can start a new session
 * from within its callback. Ending from the sender side reports synchronously through the same
 * listener methods.
 */
#include "platform/CastSessionManager.h"

namespace quro::platform {

CastSessionManager::CastSessionManager(std::string applicationId, Scheduler& scheduler, TransportFactory makeTransport)
    : applicationId_(std::move(applicationId))
    , scheduler_(scheduler)
    , makeTransport_(std::move(makeTransport)) {}

CastSessionManager::~CastSessionManager() {
    if (session_)
        session_->end(false);
}

void CastSessionManager::addListener(std::weak_ptr<CastSessionManagerListener> listener) {
    listeners_.push_back(std::move(listener));
}

template <class Call> void CastSessionManager::tell(Call call) {
    // Iterates over a copy, so listeners added during a call are not told this time; expired
    // entries are skipped but never removed.
    const auto listeners = listeners_;
    for (const auto& weak : listeners)
        if (auto listener = weak.lock())
            call(*listener);
}

bool CastSessionManager::startSessionWithDevice(const std::shared_ptr<const CastDevice>& device) {
    // A device without a usable address or port is refused, and the current session stays.
    if (!device || !device->ipAddress || device->ipAddress->empty() || device->servicePort == 0)
        return false;
    // The previous session is ended and reported before the new one exists, so its reports reach
    // listeners ahead of the new session's.
    endSessionAndStopCasting(false);
    auto transport = makeTransport_ ? makeTransport_() : makeTlsCastTransport(&scheduler_);
    CastSession::Events events;
    // A session that is no longer current reports nothing.
    events.started = [this](CastSession& session) {
        if (session_.get() == &session)
            tell([&](CastSessionManagerListener& listener) { listener.didStartCastSession(session); });
    };
    events.failedToStart = [this](CastSession& session, const std::string& error) {
        if (session_.get() != &session)
            return;
        // `session_` is cleared before listeners run; `kept` keeps the session alive until they
        // return.
        const auto kept = std::exchange(session_, nullptr);
        tell([&](CastSessionManagerListener& listener) { listener.didFailToStartCastSession(*kept, error); });
    };
    events.ended = [this](CastSession& session, const std::optional<std::string>& error) {
        if (session_.get() != &session)
            return;
        const auto kept = std::exchange(session_, nullptr);
        tell([&](CastSessionManagerListener& listener) { listener.didEndCastSession(*kept, error); });
    };
    events.volumeChanged = [this](CastSession& session, double volume, bool muted) {
        if (session_.get() == &session)
            tell([&](CastSessionManagerListener& listener) { listener.didReceiveDeviceVolume(session, volume, muted); });
    };
    session_ = std::make_shared<CastSession>(device, applicationId_, std::move(transport), scheduler_, std::move(events));
    // The local copy keeps the session alive through `start` even if a report during it replaces
    // `session_`.
    const auto session = session_;
    session->start();
    return true;
}

bool CastSessionManager::endSessionAndStopCasting(bool stopCasting) {
    if (!session_)
        return false;
    // Cleared before ending, so the session's handlers see it is no longer current.
    const auto kept = std::exchange(session_, nullptr);
    const bool wasConnected = kept->isConnected();
    kept->end(stopCasting);
    // A session that never connected is reported as a failure to start, with a fixed message.
    if (wasConnected)
        tell([&](CastSessionManagerListener& listener) { listener.didEndCastSession(*kept, std::nullopt); });
    else
        tell([&](CastSessionManagerListener& listener) {
            listener.didFailToStartCastSession(*kept, "The session was ended before it started");
        });
    return true;
}

} // namespace quro::platform
