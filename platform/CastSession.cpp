/*
 * Drives one sender-side session through idle, connecting, connected and ended, over a
 * `CastTransport` that reports back through the listener methods. `start` connects;
 * `transportDidConnect` sends CONNECT and GET_STATUS and arms the heartbeat and launch timers;
 * `handleReceiver` turns receiver statuses into joining or launching the application, and later
 * into volume reports or the end of the session. `transportDidReceive` hands text on the
 * application's transport to channel delegates and handles the platform namespaces itself.
 * `finish` is the reporting exit and `end` the silent one; both cancel the timers and close the
 * transport.
 */
#include "platform/CastSession.h"

#include "platform/Log.h"

#include <algorithm>
#include <cmath>

namespace quro::platform {
namespace {

constexpr std::string_view kCategory = "CastSession";
constexpr const char* kSender = "sender-0";
constexpr const char* kReceiver = "receiver-0";
constexpr const char* kConnectionNamespace = "urn:x-cast:com.google.cast.tp.connection";
constexpr const char* kHeartbeatNamespace = "urn:x-cast:com.google.cast.tp.heartbeat";
constexpr const char* kReceiverNamespace = "urn:x-cast:com.google.cast.receiver";

/// A member of an object that is a string; none for anything else.
std::optional<std::string> stringMember(const json::Value& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

} // namespace

CastSession::CastSession(std::shared_ptr<const CastDevice> device, std::string applicationId,
                         std::unique_ptr<CastTransport> transport, Scheduler& scheduler, Events events)
    : device_(std::move(device))
    , applicationId_(std::move(applicationId))
    , transport_(std::move(transport))
    , scheduler_(scheduler)
    , events_(std::move(events)) {}

// Cancels the timers and closes the transport without firing any event.
CastSession::~CastSession() {
    heartbeatTimer_.cancel();
    launchTimer_.cancel();
    if (transport_)
        transport_->close();
}

void CastSession::start() {
    if (state_ != State::idle)
        return;
    state_ = State::connecting;
    // A missing address is passed as an empty string; `CastSessionManager` refuses such devices
    // before making a session.
    transport_->connect(device_->ipAddress.value_or(""), device_->servicePort, *this);
}

void CastSession::end(bool stopApplication) {
    // A session that never connected has nothing to close on the receiver, so it is only marked
    // ended.
    if (state_ == State::ended || state_ == State::idle) {
        state_ = State::ended;
        return;
    }
    // STOP needs the session id, which only a receiver status listing the application provides.
    if (stopApplication && sessionId_)
        sendTo(kReceiver, kReceiverNamespace,
               {{"type", "STOP"}, {"sessionId", *sessionId_}, {"requestId", nextRequestId_++}});
    if (transportId_)
        sendTo(*transportId_, kConnectionNamespace, {{"type", "CLOSE"}});
    sendTo(kReceiver, kConnectionNamespace, {{"type", "CLOSE"}});
    heartbeatTimer_.cancel();
    launchTimer_.cancel();
    transport_->close();
    state_ = State::ended;
}

void CastSession::addChannel(const std::shared_ptr<CastGenericChannel>& channel) {
    if (!channel)
        return;
    // The weak pointer comes from `weak_from_this`, so the channel can send only while the session
    // is owned by a `shared_ptr`.
    channel->session_ = weak_from_this();
    std::erase_if(channels_, [&](const auto& kept) { return kept->protocolNamespace() == channel->protocolNamespace(); });
    channels_.push_back(channel);
}

bool CastSession::setDeviceVolume(double volume) {
    // NaN is refused because `std::clamp` would pass it through unchanged.
    if (state_ != State::connected || std::isnan(volume))
        return false;
    return sendTo(kReceiver, kReceiverNamespace,
                  {{"type", "SET_VOLUME"}, {"volume", {{"level", std::clamp(volume, 0.0, 1.0)}}},
                   {"requestId", nextRequestId_++}});
}

bool CastSession::setDeviceMuted(bool muted) {
    if (state_ != State::connected)
        return false;
    return sendTo(kReceiver, kReceiverNamespace,
                  {{"type", "SET_VOLUME"}, {"volume", {{"muted", muted}}}, {"requestId", nextRequestId_++}});
}

std::optional<std::string> CastSession::sendText(const std::string& ns, const std::string& text) {
    // `transportId_` is set when the session becomes connected; application text is addressed to
    // it.
    if (state_ != State::connected || !transportId_)
        return "The session is not connected";
    CastMessage message{kSender, *transportId_, ns, CastMessage::PayloadType::text, text};
    // Leaves 1024 bytes of the frame bound for the envelope fields: text longer than 64512 bytes
    // is refused.
    if (text.size() > kMaxCastFrameSize - 1024)
        return "The message is too large";
    if (!transport_->send(message))
        return "The connection to the receiver is gone";
    return std::nullopt;
}

// The JSON payload goes as text from "sender-0"; the result is the transport's send result, which
// the protocol steps ignore.
bool CastSession::sendTo(const std::string& destination, const std::string& ns, const json::Value& payload) {
    return transport_->send({kSender, destination, ns, CastMessage::PayloadType::text, payload.dump()});
}

// The status answer drives `handleReceiver`. The timers capture only a weak pointer, so a callback
// that outlives the session does nothing.
void CastSession::transportDidConnect() {
    sendTo(kReceiver, kConnectionNamespace, {{"type", "CONNECT"}});
    sendTo(kReceiver, kReceiverNamespace, {{"type", "GET_STATUS"}, {"requestId", nextRequestId_++}});
    const std::weak_ptr<CastSession> weak = weak_from_this();
    heartbeatTimer_ = scheduler_.scheduleRepeating(kHeartbeatInterval, [weak] {
        if (auto self = weak.lock())
            self->heartbeat();
    });
    launchTimer_ = scheduler_.schedule(kLaunchTimeout, [weak] {
        // The launch timer ends the session only if no status has named the application's
        // transport within 20 s.
        if (auto self = weak.lock(); self && self->state_ == State::connecting)
            self->finish("The receiver application did not start");
    });
}

void CastSession::heartbeat() {
    // Any incoming message resets the count. After the last message, beats raise it to 1, 2 and 3,
    // and the fourth beat ends the session, 15 to 20 s into the silence.
    if (missedHeartbeats_ >= kMaxMissedHeartbeats) {
        finish("The receiver stopped answering");
        return;
    }
    ++missedHeartbeats_;
    sendTo(kReceiver, kHeartbeatNamespace, {{"type", "PING"}});
}

void CastSession::transportDidReceive(const CastMessage& message) {
    // Every message counts as a sign of life, even one that is ignored below.
    missedHeartbeats_ = 0;
    if (message.payloadType != CastMessage::PayloadType::text)
        return;
    // Only messages for this sender or broadcast to "*" are handled.
    if (message.destinationId != kSender && message.destinationId != "*")
        return;
    // Text from the application's transport on a channel's namespace goes to that channel unparsed
    // and stops here, even when its delegate is gone.
    if (transportId_ && message.sourceId == *transportId_) {
        for (const auto& channel : channels_) {
            if (channel->protocolNamespace() != message.ns)
                continue;
            if (auto delegate = channel->delegate_.lock())
                delegate->didReceiveTextMessage(message.payload);
            return;
        }
    }
    json::Value payload;
    // Payloads that are not JSON are dropped without ending the session.
    try {
        payload = json::parse(message.payload);
    } catch (const std::exception&) {
        return;
    }
    const auto type = stringMember(payload, "type");
    if (!type)
        return;
    if (message.ns == kHeartbeatNamespace) {
        if (*type == "PING")
            sendTo(message.sourceId, kHeartbeatNamespace, {{"type", "PONG"}});
    } else if (message.ns == kConnectionNamespace) {
        // Comparing with the optional `transportId_` is false while it is unset, so only
        // "receiver-0" can close the session before the application is joined.
        if (*type == "CLOSE" && (message.sourceId == kReceiver || message.sourceId == transportId_))
            finish("The receiver closed the session");
    } else if (message.ns == kReceiverNamespace && message.sourceId == kReceiver) {
        // LAUNCH_ERROR and INVALID_REQUEST matter only while connecting; the message uses a string
        // `reason` when present, else the type.
        if (*type == "RECEIVER_STATUS")
            handleReceiver(payload);
        else if ((*type == "LAUNCH_ERROR" || *type == "INVALID_REQUEST") && state_ == State::connecting)
            finish("The receiver could not start the application: " + stringMember(payload, "reason").value_or(*type));
    }
}

// The volume and mute state are taken from every status, with the level clamped to 0 to 1; the ids
// come from the first application whose appId matches.
void CastSession::handleReceiver(const json::Value& payload) {
    const auto status = payload.find("status");
    if (status == payload.end() || !status->is_object())
        return;
    if (const auto volume = status->find("volume"); volume != status->end() && volume->is_object()) {
        if (const auto level = volume->find("level"); level != volume->end() && level->is_number())
            volume_ = std::clamp(level->get<double>(), 0.0, 1.0);
        if (const auto muted = volume->find("muted"); muted != volume->end() && muted->is_boolean())
            muted_ = muted->get<bool>();
    }
    std::optional<std::string> transportId, sessionId;
    if (const auto applications = status->find("applications");
        applications != status->end() && applications->is_array()) {
        for (const auto& application : *applications) {
            if (stringMember(application, "appId") != applicationId_)
                continue;
            transportId = stringMember(application, "transportId");
            sessionId = stringMember(application, "sessionId");
            break;
        }
    }
    if (state_ == State::connecting) {
        // An empty transport id counts as absent, so the session keeps waiting for a later status.
        if (transportId && !transportId->empty()) {
            transportId_ = transportId;
            sessionId_ = sessionId;
            launchTimer_.cancel();
            sendTo(*transportId_, kConnectionNamespace, {{"type", "CONNECT"}});
            state_ = State::connected;
            // Holds the session alive through the callbacks, which may drop the manager's
            // reference; the state is checked again because `started` may end the session.
            const auto self = shared_from_this();
            if (events_.started)
                events_.started(*this);
            if (state_ == State::connected && events_.volumeChanged)
                events_.volumeChanged(*this, volume_, muted_);
        } else if (!launched_) {
            launched_ = true;
            sendTo(kReceiver, kReceiverNamespace,
                   {{"type", "LAUNCH"}, {"appId", applicationId_}, {"requestId", nextRequestId_++}});
        }
        return;
    }
    if (state_ != State::connected)
        return;
    // While connected, a status without the application, or naming a different transport, ends the
    // session.
    if (!transportId || transportId != transportId_) {
        finish("The receiver application stopped");
        return;
    }
    // Reported on every status, whether or not the volume changed.
    if (events_.volumeChanged)
        events_.volumeChanged(*this, volume_, muted_);
}

void CastSession::transportDidClose(const std::string& error) {
    // Once `end` or `finish` has closed the transport, a late close report does nothing.
    if (state_ == State::connecting || state_ == State::connected)
        finish(error);
}

// A session that had connected reports `ended`; otherwise it reports `failedToStart`, which always
// gets a message. No error means the sender ended it.
void CastSession::finish(const std::optional<std::string>& error) {
    const bool wasConnected = state_ == State::connected;
    heartbeatTimer_.cancel();
    launchTimer_.cancel();
    transport_->close();
    state_ = State::ended;
    log(std::string("Session with a receiver ended: ") + error.value_or("by the sender"), kCategory);
    // The manager's handlers drop their reference to this session, so it is held here until they
    // return.
    const auto self = shared_from_this();
    if (wasConnected) {
        if (events_.ended)
            events_.ended(*this, error);
    } else if (events_.failedToStart) {
        events_.failedToStart(*this, error.value_or("The session ended"));
    }
}

} // namespace quro::platform
