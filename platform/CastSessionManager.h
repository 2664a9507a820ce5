// Starts and ends the one cast session of the process and tells its listeners what happens to it.
//
// Threads: main thread only; listeners are called there, held weakly, in the order added.
#pragma once

#include "platform/CastSession.h"
#include "platform/CastTransport.h"
#include "platform/Scheduler.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quro::platform {

class CastSessionManagerListener {
public:
    virtual ~CastSessionManagerListener() = default;
    virtual void didStartCastSession(CastSession& session) = 0;
    virtual void didFailToStartCastSession(CastSession& session, const std::string& error) = 0;
    /// A session taken up again; this sender keeps no sessions across runs, so it is not reported
    /// today.
    virtual void didResumeCastSession(CastSession& session) = 0;
    virtual void didEndCastSession(CastSession& session, const std::optional<std::string>& error) = 0;
    virtual void didReceiveDeviceVolume(CastSession& session, double volume, bool muted) = 0;
};

class CastSessionManager {
public:
    using TransportFactory = std::function<std::unique_ptr<CastTransport>()>;

    /// `makeTransport` empty: TLS on `scheduler`.
    CastSessionManager(std::string applicationId, Scheduler& scheduler, TransportFactory makeTransport = {});
    ~CastSessionManager();

    void addListener(std::weak_ptr<CastSessionManagerListener> listener);

    /// The session being started or connected; null when there is none.
    std::shared_ptr<CastSession> currentCastSession() const { return session_; }
    bool hasConnectedCastSession() const { return session_ && session_->isConnected(); }

    /// Ends a current session (reported as ended without an error) and starts one with `device`.
    /// False, and nothing changes, for a device without an address or port.
    bool startSessionWithDevice(const std::shared_ptr<const CastDevice>& device);

    /// Ends the current session, stopping its receiver application when `stopCasting` is set;
    /// listeners hear it ended without an error. False without a session.
    bool endSessionAndStopCasting(bool stopCasting);

    const std::string& applicationId() const { return applicationId_; }

private:
    template <class Call> void tell(Call call);

    std::string applicationId_;
    Scheduler& scheduler_;
    TransportFactory makeTransport_;
    std::shared_ptr<CastSession> session_;
    std::vector<std::weak_ptr<CastSessionManagerListener>> listeners_;
};

} // namespace quro::platform
