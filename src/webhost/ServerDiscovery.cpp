/*
 * Runs one UDP broadcast discovery at a time and reports the replying servers to the page.
 * findServers ends any earlier discovery, resets the list, sender set and drop count, opens a
 * socket with this object as its delegate, and sends the request. The socket's callbacks collect
 * replies. Once the send is confirmed, a timer calls finished, which closes the socket and calls
 * the page's callback with the JSON list. isCurrent drops callbacks from the socket of an earlier
 * discovery.
 */
#include "webhost/ServerDiscovery.h"

#include "platform/Log.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

#include <algorithm>
#include <cstdint>
#include <exception>

namespace quro {

namespace {

constexpr std::string_view kCategory = "ServerDiscovery";

// Only checks that the three keys are present; their types and any extra fields are not checked.
bool isServerReply(const json::Value& reply) {
    return reply.is_object() && reply.contains("Address") && reply.contains("Id") && reply.contains("Name");
}

} // namespace

ServerDiscovery::ServerDiscovery(WebViewMessageDelegate& page, ServerDiscoveryOptions options)
    : webViewDelegate_(page)
    , options_(std::move(options)) {}

ServerDiscovery::~ServerDiscovery() { endDiscovery(); }

// Example: 2500.7 becomes wholeMs 2500, so the delay is 2 s (2000 ms). NaN fails the >= test and
// gives 0, as does anything under 1000. Infinity is capped before the cast.
std::chrono::milliseconds ServerDiscovery::reportDelay(double timeoutMs) {
    // Whole milliseconds first, then whole seconds, as integers; the cap keeps the conversion
    // defined and lies far beyond any time-out the page asks for.
    constexpr double cap = 1e15;
    if (!(timeoutMs >= 1000))
        return std::chrono::milliseconds(0);
    const auto wholeMs = static_cast<std::int64_t>(std::min(timeoutMs, cap));
    return std::chrono::seconds(wholeMs / 1000);
}

platform::Scheduler& ServerDiscovery::scheduler() const {
    // Resolved on each call, so the shared scheduler is looked up when the report is scheduled.
    return options_.scheduler ? *options_.scheduler : platform::Scheduler::shared();
}

void ServerDiscovery::endDiscovery() {
    reportTimer_.cancel();
    // Replaced with an empty handle after cancelling, so no handle of a finished discovery stays
    // behind.
    reportTimer_ = {};
    if (socket_) {
        socket_->close();
        socket_.reset();
    }
}

void ServerDiscovery::findServers(double timeout) {
    // Ends the earlier discovery first, so its timer cannot report into the list reset below.
    endDiscovery();
    discoveredServers_ = json::Value::array();
    senders_.clear();
    dropped_ = 0;
    // The socket is created with this object as its delegate.
    socket_ = options_.makeSocket ? options_.makeSocket(*this) : platform::UdpSocket::make(*this);
    if (const auto error = socket_->enableBroadcast()) {
        log("Error enabling UDP broadcasting: " + error->errorDescription(), kCategory);
        // A set-up error calls endDiscovery, not finished, so the page gets no report for this
        // discovery.
        endDiscovery();
        return;
    }
    if (const auto error = socket_->beginReceiving()) {
        log("Error listening for UDP messages: " + error->errorDescription(), kCategory);
        endDiscovery();
        return;
    }
    // The argument is in milliseconds and is converted to seconds for the send's wait; for
    // example, 1500 waits 1.5 s. The report delay comes from timeoutMs_, which is set separately.
    socket_->send(std::string(request), options_.host, options_.port, timeout / 1000, requestTag);
    log("Request packet sent to " + options_.host, kCategory);
}

void ServerDiscovery::finished() {
    // Nothing after the report joins the list: the socket goes with it.
    endDiscovery();
    if (dropped_ > 0)
        log("Ignored " + std::to_string(dropped_) + " replies (a sender heard before, too many or too long)",
            kCategory);
    // Reset so the next discovery's report counts only its own drops.
    dropped_ = 0;
    log("Found " + std::to_string(discoveredServers_.size()) + " servers", kCategory);
    std::string list;
    try {
        // A list that cannot be serialized is logged, and nothing goes to the page; the discovery
        // has already ended above.
        list = jsJsonLiteral(discoveredServers_);
    } catch (const std::exception&) {
        log("Error serializing Server Discovery Info", kCategory);
        return;
    }
    // The page named the function; only a plain identifier is taken.
    if (const auto script = pageScript(pageEntry::serverDiscoveryAnswer, callback_, {list}))
        webViewDelegate_.respondToWebview(*script);
}

void ServerDiscovery::didReceiveData(platform::UdpSocket& socket, const std::string& data,
                                     const platform::UdpAddress& fromAddress) {
    if (!isCurrent(socket))
        return;
    // One reply per sender, so that one host cannot fill the list; the sender counts even when
    // its reply does not read, as it has had its turn.
    if (data.size() > kMaxReplyBytes || senders_.size() >= kMaxReplies || !senders_.insert(fromAddress.host).second) {
        // An oversized reply or one past the limit is dropped before its sender is recorded (the
        // || stops early), so that host could still get a later reply in. A sender already
        // recorded is dropped here too.
        ++dropped_;
        return;
    }
    log("Received UDP message", kCategory);
    json::Value reply;
    try {
        // After a parse error, `reply` stays default-constructed and goes through the same shape
        // check below.
        reply = json::parse(data);
    } catch (const json::DecodingError& error) {
        log(std::string("Error parsing data from server: ") + error.what(), kCategory);
    }
    if (isServerReply(reply))
        discoveredServers_.push_back(std::move(reply));
    else
        log("Invalid response from server", kCategory);
}

void ServerDiscovery::didSendDataWithTag(platform::UdpSocket& socket, long) {
    if (!isCurrent(socket))
        return;
    // The report timer starts only once the request is out, so the page hears back after the
    // send's wait plus reportDelay.
    reportTimer_.cancel();
    // The lambda captures `this`; the destructor's endDiscovery cancels this timer.
    reportTimer_ = scheduler().schedule(reportDelay(timeoutMs_), [this] { finished(); });
}

void ServerDiscovery::didNotSendDataWithTag(platform::UdpSocket& socket, long, const MessageError& dueToError) {
    if (!isCurrent(socket))
        return;
    log("Error sending UDP broadcast: " + dueToError.errorDescription(), kCategory);
    // A failed send reports at once, with whatever replies have arrived so far.
    finished();
}

void ServerDiscovery::didClose(platform::UdpSocket& socket, const MessageError& withError) {
    if (!isCurrent(socket))
        return;
    log("Closed UDP socket with error: " + withError.errorDescription(), kCategory);
    // A closed socket also ends the discovery at once, with the replies gathered so far.
    finished();
}

void ServerDiscovery::didNotConnect(platform::UdpSocket& socket, const MessageError& error) {
    if (!isCurrent(socket))
        return;
    log("Failed to bind UDP socket with error: " + error.errorDescription(), kCategory);
    // A socket that could not bind reports at once as well, usually with an empty list.
    finished();
}

} // namespace quro
