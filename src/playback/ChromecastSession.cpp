/*
 * Keeps the process's cast session in step with the page. Session manager callbacks record the
 * connected session, open its text channel once and report each outcome to the page as a script,
 * while page requests start, end or drive that session. reportedSessionStartResult_ marks that the
 * page has heard the latest start's outcome, so a resume after it is not reported twice.
 */
#include "playback/ChromecastSession.h"

#include "platform/CastContext.h"
#include "platform/Log.h"
#include "platform/NoDestructor.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

#include <cmath>
#include <mutex>

namespace quro {
namespace {

constexpr std::string_view kCategory = "ChromecastSession";

// Guards both statics below, so creating the shared instance and setting its page never
// interleave.
std::mutex sharedMutex;

// Like the cast context they speak through, never destroyed.
std::weak_ptr<WebViewMessageDelegate>& sharedPage() {
    static platform::NoDestructor<std::weak_ptr<WebViewMessageDelegate>> page;
    return *page;
}

std::shared_ptr<ChromecastSession>& shared() {
    static platform::NoDestructor<std::shared_ptr<ChromecastSession>> session;
    return *session;
}

/// `event` is one of our own constants; the receiver goes through the literal helper.
std::string deviceScript(std::string_view event, const ChromecastSession::Device& device) {
    // A null receiver, or one that cannot be serialized, reaches the page as null.
    const auto json = device ? DeviceDiscoveryManager::serializeDevice(*device) : std::nullopt;
    return pageScript(pageEntry::chromecastSessionEvent, {jsStringLiteral(event), json.value_or("null")});
}

} // namespace

std::shared_ptr<ChromecastSession> ChromecastSession::make(Dependencies dependencies) {
    // Made with new because the constructor is private; the listener is added here, once a
    // shared_ptr exists to register.
    std::shared_ptr<ChromecastSession> made(new ChromecastSession(std::move(dependencies)));
    made->sessionManager_.addListener(made);
    return made;
}

// sessionManager must be non-null: it is dereferenced and held by reference.
ChromecastSession::ChromecastSession(Dependencies dependencies)
    : sessionManager_(*dependencies.sessionManager)
    , page_(dependencies.page)
    , discoveryManager_(DeviceDiscoveryManager::make(std::move(dependencies.discoveryManager), dependencies.page)) {}

std::shared_ptr<ChromecastSession> ChromecastSession::sharedManager() {
    std::lock_guard lock(sharedMutex);
    auto& session = shared();
    // Made once the cast context exists; until then each call returns null and tries again. The
    // page is read at creation, so a later setSharedPage does not reach this instance.
    if (!session && platform::CastContext::isSharedInstanceSet()) {
        auto& context = platform::CastContext::sharedInstance();
        session = make({&context.sessionManager(), context.discoveryManager(), sharedPage()});
    }
    return session;
}

void ChromecastSession::setSharedPage(std::weak_ptr<WebViewMessageDelegate> page) {
    std::lock_guard lock(sharedMutex);
    sharedPage() = std::move(page);
}

void ChromecastSession::broadcastDeviceList() { discoveryManager_->sendDeviceListToJs(); }

void ChromecastSession::refreshDeviceList() { discoveryManager_->refreshDeviceList(); }

void ChromecastSession::startSessionWithDeviceID(const std::string& deviceId) {
    const auto device = discoveryManager_->deviceFromUniqueID(deviceId);
    if (!device) {
        log("Cannot start a session: no receiver has the id given", kCategory);
        return;
    }
    startSession(device);
}

bool ChromecastSession::startSession(const Device& device) {
    // Cleared so that the callback for this start reports to the page, a resume included.
    reportedSessionStartResult_ = false;
    const auto current = sessionManager_.currentCastSession();
    // An absent or different session goes to the sender, whose outcome arrives later through
    // didStartCastSession or didFailToStartCastSession; a refusal now is only logged and the page
    // hears nothing.
    if (!current || current->device()->uniqueId != device->uniqueId) {
        if (!sessionManager_.startSessionWithDevice(device)) {
            log("Sessions could not be started with the receiver", kCategory);
            return false;
        }
        return true;
    }
    // Same receiver: a connected session is taken over at once, otherwise it is started again.
    if (sessionManager_.hasConnectedCastSession())
        onConnectedToSession(device);
    else
        current->start();
    return true;
}

void ChromecastSession::endSessionAndDisconnect(bool stopCasting) { sessionManager_.endSessionAndStopCasting(stopCasting); }

ChromecastSession::Device ChromecastSession::getCurrentDevice() const {
    const auto current = sessionManager_.currentCastSession();
    return current ? current->device() : nullptr;
}

void ChromecastSession::onConnectedToSession(const Device& device) {
    if (auto current = sessionManager_.currentCastSession()) {
        castSession_ = current;
        // Cleared only in didEndCastSession, so each session gets one channel; the channel
        // receives this object as a weak delegate.
        if (!textChannel_) {
            log("Opening the text channel", kCategory);
            textChannel_ = std::make_shared<platform::CastGenericChannel>(kNamespace, weak_from_this());
            current->addChannel(textChannel_);
        }
    }
    respond(deviceScript("sessionStarted", device));
    reportedSessionStartResult_ = true;
}

void ChromecastSession::sendMessage(const std::string& message) {
    if (!textChannel_) {
        log("Cannot send the message: no channel is open", kCategory);
        return;
    }
    // sendTextMessage answers an error text or none; the message itself is not logged, since it
    // may carry the access token.
    if (const auto error = textChannel_->sendTextMessage(message))
        log("Sending on the channel failed: " + *error, kCategory);
}

void ChromecastSession::setVolume(double volume) {
    if (!castSession_) {
        log("No valid cast session: the volume stays", kCategory);
        return;
    }
    // From the page's 0 to 100 to the sender's 0 to 1: 50 becomes 0.5.
    castSession_->setDeviceVolume(volume / 100.0);
}

void ChromecastSession::mute(bool muted) {
    if (!castSession_) {
        log("No valid cast session: the mute state stays", kCategory);
        return;
    }
    castSession_->setDeviceMuted(muted);
}

void ChromecastSession::toggleMute() {
    if (!castSession_) {
        log("No valid cast session: the mute state stays", kCategory);
        return;
    }
    mute(!castSession_->currentDeviceMuted());
}

void ChromecastSession::didStartCastSession(platform::CastSession& session) {
    log("Session started", kCategory);
    onConnectedToSession(session.device());
}

void ChromecastSession::didResumeCastSession(platform::CastSession& session) {
    log("Session resumed", kCategory);
    // Skipped when the page already heard this start, as after startSession took over a connected
    // session.
    if (!reportedSessionStartResult_)
        onConnectedToSession(session.device());
}

void ChromecastSession::didFailToStartCastSession(platform::CastSession& session, const std::string& error) {
    log("Session failed to start: " + error, kCategory);
    respond(deviceScript("failToStartSession", session.device()));
    reportedSessionStartResult_ = true;
}

void ChromecastSession::didEndCastSession(platform::CastSession&, const std::optional<std::string>& error) {
    log("Session ended" + (error ? ": " + *error : std::string()), kCategory);
    // Both cleared so the next session opens its own channel; the page is told only when the
    // session ended with an error.
    castSession_.reset();
    textChannel_.reset();
    if (error)
        respond(pageScript(pageEntry::chromecastDisconnectWithError));
}

void ChromecastSession::didReceiveDeviceVolume(platform::CastSession&, double volume, bool muted) {
    // To the six decimals the page was always told, so that a level such as 0.555 reads 55.5
    // rather than the product's last binary digit.
    const double percent = std::round(volume * 100.0 * 1e6) / 1e6;
    respond(pageScript(pageEntry::chromecastDeviceVolumeChanged, {jsNumberLiteral(percent), muted ? "true" : "false"}));
}

void ChromecastSession::didReceiveTextMessage(const std::string& message) {
    try {
        // Parsing throws on anything but JSON, and the script is written from the parsed value, so
        // the receiver's raw text never enters it.
        respond(pageScript(pageEntry::chromecastMessageReceived, {jsJsonLiteral(json::parse(message))}));
    } catch (const std::exception&) {
        log("A message from the receiver is not JSON; dropped", kCategory);
    }
}

void ChromecastSession::respond(const std::string& script) const {
    if (auto page = page_.lock())
        page->respondToWebview(script);
}

} // namespace quro
