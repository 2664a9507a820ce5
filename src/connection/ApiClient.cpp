/*
 * Talks HTTP to one server for one device. It builds URLs under the server's base path, adds the
 * X-Quro-Authorization header, and runs requests on the shared session, turning each result into a
 * decoded body, text or an error. The server address is not fixed: tryReconnect picks it by racing
 * probes to each candidate address. The winner is kept until cleared or until the server record
 * stops listing it. One mutex guards the record, address, token and play-session counter. An
 * AddressRace has its own lock and writes the client's fields under the client's lock.
 */
#include "connection/ApiClient.h"

#include "QuroKitModel/Utf8.h"
#include "connection/DefaultURLSessionDelegate.h"
#include "connection/NSURLSession.h"
#include "platform/Log.h"
#include "platform/Scheduler.h"
#include "platform/UrlComponents.h"

#include <algorithm>

namespace quro {

namespace {

constexpr std::string_view kCategory = "ApiClient";
// Per-request timeout, set only on requests built by authorizedPost.
constexpr std::chrono::seconds kRequestTimeout{60};
/// The longest a request may take, its reply's body included, unless it names its own: a server
/// that trickles a reply a byte before each idle time-out cannot hold a request, and whatever
/// waits on it (a sync pass), for good. Ten minutes take the largest reply held in memory (64 MiB)
/// at about 1 Mbit/s.
constexpr std::chrono::minutes kLongestRequest{10};

// ASCII-only lowering, independent of the C locale.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool endsWithIgnoringCase(const std::string& text, std::string_view suffix) {
    if (text.size() < suffix.size())
        return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return asciiLower(a) == asciiLower(b); });
}

bool isUrlQueryAllowed(unsigned char c) {
    // Letters, digits and the listed punctuation pass through. Anything else, including space, '%'
    // and '#', is percent-encoded.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string percentEncodeQueryAllowed(std::string_view text) {
    return platform::UrlComponents::percentEncode(text, isUrlQueryAllowed);
}

/// Drops straight and curly quotation marks and apostrophes.
std::string withoutQuotes(const std::optional<std::string>& value) {
    if (!value)
        return {};
    std::string text = *value;
    // The curly marks are multi-byte UTF-8 sequences, so they are erased as substrings. The search
    // resumes at the same index after an erase, which catches adjacent marks.
    for (std::string_view mark : {"\u2018", "\u2019", "\u201C", "\u201D"}) {
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
            text.erase(at, mark.size());
    }
    std::erase_if(text, [](char c) { return c == '"' || c == '\''; });
    return text;
}

std::string printed(const platform::HttpError& error) {
    // Example: message "timed out", code 7 and empty detail give "timed out (code 7)".
    std::string text = error.message + " (code " + std::to_string(error.numericCode());
    if (!error.detail.empty())
        text += ": " + error.detail;
    return text + ")";
}

} // namespace

void logDecodingFailure(std::size_t replyLength, const std::string& error) {
    // Logs the reply's length only, never its content.
    log("Error deserializing json (" + std::to_string(replyLength) + " bytes)\n\nError: " + error, kCategory);
}

ApiClient::ApiClient(ServerInfo serverInfo, DeviceInfo deviceInfo)
    : deviceInfo_(std::move(deviceInfo))
    , serverInfo_(std::move(serverInfo))
    , accessToken_(serverInfo_.AccessToken)
    , startingPlaySession_(static_cast<std::int64_t>(platform::Date::now().secondsSince1970())) {}

std::int64_t ApiClient::takeStartingPlaySession() {
    std::lock_guard lock(mutex_);
    // Returns the current number and advances it under the lock, so concurrent callers get
    // distinct values. The counter starts at the construction time in Unix seconds.
    return startingPlaySession_++;
}

std::int64_t ApiClient::startingPlaySession() const {
    std::lock_guard lock(mutex_);
    return startingPlaySession_;
}

ServerInfo ApiClient::serverInfo() const {
    std::lock_guard lock(mutex_);
    return serverInfo_;
}

std::optional<std::string> ApiClient::serverAddress() const {
    std::lock_guard lock(mutex_);
    return serverAddress_;
}

std::string ApiClient::serverName() const {
    std::lock_guard lock(mutex_);
    return serverInfo_.Name;
}

std::optional<std::string> ApiClient::userId() const {
    std::lock_guard lock(mutex_);
    return serverInfo_.UserId;
}

std::string ApiClient::serverId() const {
    std::lock_guard lock(mutex_);
    return serverInfo_.Id;
}

std::string ApiClient::deviceId() const { return deviceInfo_.deviceId; }

platform::Date ApiClient::dateLastAccessed() const {
    std::lock_guard lock(mutex_);
    // A record never accessed reports distantPast, which is earlier than any real date.
    return serverInfo_.DateLastAccessed.value_or(distantPast);
}

std::optional<std::string> ApiClient::accessToken() const {
    std::lock_guard lock(mutex_);
    // An empty token is reported as none, so callers see one case for unset and blank.
    if (!accessToken_ || accessToken_->empty())
        return std::nullopt;
    return accessToken_;
}

void ApiClient::setAccessToken(std::string token) {
    std::lock_guard lock(mutex_);
    accessToken_ = std::move(token);
}

void ApiClient::clearAccessToken() {
    std::lock_guard lock(mutex_);
    accessToken_.reset();
}

void ApiClient::updateServerInfo(ServerInfo serverInfo) {
    std::lock_guard lock(mutex_);
    serverInfo_ = std::move(serverInfo);
    // The chosen address is kept while the record still holds it; one the record no longer holds
    // (the server moved and was added again at its new address) would be asked forever.
    const auto& held = serverInfo_;
    if (serverAddress_ && held.LocalAddress != serverAddress_ && held.ManualAddress != serverAddress_ &&
        held.RemoteAddress != serverAddress_) {
        serverAddress_.reset();
        forgetEndpointInfo();
    }
}

void ApiClient::clearServerAddress() { setServerAddress(std::nullopt); }

void ApiClient::setServerAddress(std::optional<std::string> address) {
    std::lock_guard lock(mutex_);
    serverAddress_ = std::move(address);
    forgetEndpointInfo();
}

// Takes no lock itself. Every caller shown here holds the client's mutex_.
void ApiClient::forgetEndpointInfo() {
    // The server's view of our network position may differ on another address or network.
    endpointInfo_.reset();
    // Bumped on every address change, including a record update that drops the address.
    ++addressGeneration_;
}

std::optional<std::string> ApiClient::buildUrl(const std::string& baseAddress, const std::string& path, const Query& query) const {
    std::string text = baseAddress;
    if (!text.empty() && text.back() == '/')
        text.pop_back();
    if (!endsWithIgnoringCase(text, "/quro") && !endsWithIgnoringCase(text, "/corvandel"))
        text += "/quro";
    if (path.empty() || path.front() != '/')
        text += "/";
    text += path;
    auto components = platform::UrlComponents::parse(text);
    if (!components)
        return std::nullopt;
    components->setQueryItems({query.begin(), query.end()});
    return components->string();
}

platform::HttpRequest ApiClient::addAuthorizationHeader(platform::HttpRequest request, const DeviceInfo& deviceInfo,
                                                        const std::optional<std::string>& token) {
    // Only the device name is percent-encoded; the other fields just lose their quote marks. A
    // missing token therefore yields "Token=" with nothing after it.
    std::string value = "Corvandel Device=" + percentEncodeQueryAllowed(deviceInfo.deviceName.value_or(""));
    value += ",DeviceId=" + withoutQuotes(deviceInfo.deviceId);
    value += ",Version=" + withoutQuotes(deviceInfo.appVersion);
    value += ",Client=" + withoutQuotes(deviceInfo.appName);
    value += ",Token=" + withoutQuotes(token);
    request.setValue(std::move(value), "X-Quro-Authorization");
    return request;
}

void ApiClient::fetch(platform::HttpRequest request, std::function<void(const std::string&, const std::string&)> decode,
                      std::function<void(MessageError)> fail) {
    std::optional<std::string> token;
    {
        std::lock_guard lock(mutex_);
        token = accessToken_;
    }
    auto authorized = addAuthorizationHeader(std::move(request), deviceInfo_, token);
    // A request that names its own maximum keeps it; otherwise the ten-minute ceiling applies.
    if (!authorized.maximumDuration)
        authorized.maximumDuration = kLongestRequest;
    const std::string urlText = authorized.url.empty() ? "null" : authorized.url;
    log("Getting response from " + urlText, kCategory);
    auto task = NSURLSession::defaultSession()->dataTask(
        std::move(authorized), [decode = std::move(decode), fail = std::move(fail), urlText](platform::HttpResult result) {
            if (result.error) {
                log("Error fetching content for " + urlText + ": " + printed(*result.error), kCategory);
                // A reply past the ceiling is an answer, and asking again brings the same.
                if (result.error->code == platform::HttpErrorCode::dataLengthExceedsMaximum)
                    fail(MessageError(result.error->message));
                else
                    fail(MessageError::noAnswer(result.error->message));
                return;
            }
            // A missing response counts as status 0 and fails like any other non-2xx status. Only
            // 200–299 reach decode, which gets the raw body and the URL for its own messages.
            const int status = result.response ? result.response->statusCode : 0;
            if (result.response && status >= 200 && status <= 299) {
                decode(result.data, urlText);
                return;
            }
            const std::string message = "Error fetching content for " + urlText + ": Invalid response " +
                                        (result.response ? std::to_string(status) : std::string());
            log(message, kCategory);
            fail(MessageError(message));
        });
    task->resume();
}

platform::HttpRequest ApiClient::authorizedPost(const std::string& url, std::string body) {
    platform::HttpRequest request(url);
    request.method = "POST";
    request.timeoutInterval = kRequestTimeout;
    request.setValue("application/json", "Content-Type");
    // The token is copied under the lock, and the header is built outside it.
    std::optional<std::string> token;
    {
        std::lock_guard lock(mutex_);
        token = accessToken_;
    }
    request = addAuthorizationHeader(std::move(request), deviceInfo_, token);
    request.body = std::move(body);
    return request;
}

std::shared_ptr<platform::HttpTask> ApiClient::post(const std::string& url, std::string body, TextCompletion completion) {
    auto request = authorizedPost(url, std::move(body));
    log("Getting response from " + url, kCategory);
    // true selects an upload task, which takes the body as a separate argument.
    return sendForText(std::move(request), url, std::move(completion), true);
}

void ApiClient::send(platform::HttpRequest request, TextCompletion completion) {
    std::optional<std::string> token;
    {
        std::lock_guard lock(mutex_);
        token = accessToken_;
    }
    request = addAuthorizationHeader(std::move(request), deviceInfo_, token);
    const std::string urlText = request.url.empty() ? "null" : request.url;
    log("Getting response from " + urlText, kCategory);
    sendForText(std::move(request), urlText, std::move(completion), false);
}

// Example: a 204 with no body yields "204", and a 200 whose body is not valid UTF-8 yields "200".
// A successful reply therefore never comes back as nullopt.
std::optional<std::string> ApiClient::replyText(platform::HttpResult& result, const std::string& urlText) {
    if (result.error) {
        log("Error posting content to " + urlText + ": " + printed(*result.error), kCategory);
        return std::nullopt;
    }
    const int status = result.response ? result.response->statusCode : 0;
    if (!result.response || status < 200 || status > 299) {
        log("Error posting content to " + urlText + ": Invalid response", kCategory);
        return std::nullopt;
    }
    if (!result.data.empty() && isValidUtf8(result.data))
        return std::move(result.data);
    return std::to_string(status);
}

std::shared_ptr<platform::HttpTask> ApiClient::sendForText(platform::HttpRequest request, const std::string& urlText,
                                                           TextCompletion completion, bool upload) {
    return sendForResult(std::move(request), upload, [urlText, completion = std::move(completion)](platform::HttpResult result) {
        completion(replyText(result, urlText));
    });
}

std::shared_ptr<platform::HttpTask> ApiClient::sendForResult(platform::HttpRequest request, bool upload,
                                                             std::function<void(platform::HttpResult)> reply) {
    if (!request.maximumDuration)
        request.maximumDuration = kLongestRequest;
    auto session = NSURLSession::defaultSession();
    std::shared_ptr<platform::HttpTask> task;
    if (upload) {
        std::string body = std::move(request.body);
        task = session->uploadTask(std::move(request), std::move(body), std::move(reply));
    } else {
        task = session->dataTask(std::move(request), std::move(reply));
    }
    task->resume();
    return task;
}

namespace {

void dispatch(const std::shared_ptr<platform::SerialQueue>& queue, std::function<void()> work) {
    // A null queue means the main queue.
    if (queue)
        queue->async(std::move(work));
    else
        platform::MainQueue::async(std::move(work));
}

bool isLoopbackAddress(const std::string& address) {
    std::string lower = address;
    std::transform(lower.begin(), lower.end(), lower.begin(), asciiLower);
    return address.find("127.0.0.1") != std::string::npos || lower.find("localhost") != std::string::npos;
}

} // namespace

/// One race between a client's candidate addresses. Its probe tasks report on the probe
/// session's queue; its probes start from the scheduler. The lock keeps the first-answer test,
/// the failure count and the end of the race whole whichever thread touches them.
class ApiClient::AddressRace : public std::enable_shared_from_this<AddressRace> {
public:
    // Each probe pairs a candidate base address with the URL fetched to test it. The race owns its
    // own session, so finish can cancel every outstanding probe at once.
    AddressRace(std::shared_ptr<ApiClient> client, std::vector<std::pair<std::string, std::string>> probes)
        : client_(std::move(client))
        , probes_(std::move(probes))
        , session_(platform::HttpSession::make(platform::HttpSessionConfiguration::defaultSessionConfiguration(),
                                               std::make_shared<DefaultURLSessionDelegate>())) {}

    /// Adds a caller to be told the result; false (leaving `waiter` as it was) once the race ended.
    bool join(Waiter& waiter) {
        std::lock_guard lock(mutex_);
        if (ended_)
            return false;
        waiters_.push_back(std::move(waiter));
        return true;
    }

    void start() {
        // Probe i starts probeStagger × i from now, giving earlier candidates a head start. Each
        // scheduled closure keeps the race alive until it runs.
        for (std::size_t i = 0; i < probes_.size(); ++i)
            platform::Scheduler::shared().schedule(probeStagger * static_cast<int>(i),
                                                   [self = shared_from_this(), i] { self->probe(i); });
    }

private:
    void probe(std::size_t index) {
        std::shared_ptr<platform::HttpSession> session;
        {
            std::lock_guard lock(mutex_);
            // A probe scheduled after a winner was found, or after the race ended, never starts.
            if (decided_ || !session_)
                return;
            session = session_;
        }
        auto task = session->dataTask(platform::HttpRequest(probes_[index].second),
                                      [self = shared_from_this(), index](platform::HttpResult result) {
                                          self->probeFinished(index, std::move(result));
                                      });
        task->resume();
    }

    void probeFinished(std::size_t index, platform::HttpResult result) {
        std::unique_lock lock(mutex_);
        // A null session means finish already ran, so late or cancelled replies are dropped.
        if (!session_)
            return;
        if (result.error) {
            // Failures end the race only once every probe has failed. Example: with three probes,
            // the first two errors return here and the third ends the race with its own message.
            if (++failures_ < probes_.size())
                return;
            finish(lock, std::nullopt, MessageError(result.error->message));
            return;
        }
        if (decided_)
            return;
        // Any reply without a transport error wins, whatever its status code.
        decided_ = true;
        const std::string& address = probes_[index].first;
        log("Server Address for '" + client_->serverName() + "' determined at " + address, kCategory);
        {
            // The client's lock nests inside the race's lock here. The winner is stored directly,
            // with DateLastAccessed stamped now.
            std::lock_guard clientLock(client_->mutex_);
            client_->serverAddress_ = address;
            client_->forgetEndpointInfo();
            client_->serverInfo_.DateLastAccessed = platform::Date::now();
        }
        finish(lock, address, std::nullopt);
    }

    void finish(std::unique_lock<std::mutex>& lock, std::optional<std::string> address, std::optional<MessageError> error) {
        // State is taken and ended_ set under the race lock, so no waiter can join afterwards. The
        // lock is released before the client's lock is taken and the callbacks are posted.
        auto session = std::move(session_);
        auto waiters = std::move(waiters_);
        ended_ = true;
        lock.unlock();
        {
            std::lock_guard clientLock(client_->mutex_);
            // Clears race_ only if it still points here, leaving any newer race alone.
            if (client_->race_.get() == this)
                client_->race_.reset();
        }
        for (auto& waiter : waiters)
            dispatch(waiter.queue, [completion = std::move(waiter.completion), address, error] { completion(address, error); });
        // Cancels probes still in flight. Their callbacks then find a null session and return.
        session->invalidateAndCancel();
    }

    const std::shared_ptr<ApiClient> client_;
    const std::vector<std::pair<std::string, std::string>> probes_;
    std::mutex mutex_;
    std::shared_ptr<platform::HttpSession> session_;
    bool decided_ = false;
    bool ended_ = false;
    std::size_t failures_ = 0;
    std::vector<Waiter> waiters_;
};

std::vector<std::string> ApiClient::candidateAddresses() const {
    ServerInfo info = serverInfo();
    std::vector<std::string> candidates;
    auto add = [&](const std::optional<std::string>& address) {
        if (address && std::find(candidates.begin(), candidates.end(), *address) == candidates.end())
            candidates.push_back(*address);
    };
    if (info.ManualAddress && isLoopbackAddress(*info.ManualAddress))
        add(info.ManualAddress);
    add(info.LocalAddress);
    add(info.ManualAddress);
    add(info.RemoteAddress);
    return candidates;
}

void ApiClient::tryReconnect(std::shared_ptr<platform::SerialQueue> queue, ReconnectCompletion completion) {
    // report moves completion out, so each path below calls report at most once and does not touch
    // completion after it.
    auto report = [&](std::optional<std::string> address, std::optional<MessageError> error) {
        dispatch(queue, [completion = std::move(completion), address = std::move(address), error = std::move(error)] {
            completion(address, error);
        });
    };
    std::shared_ptr<AddressRace> running;
    {
        std::lock_guard lock(mutex_);
        // A known address is reported at once without probing.
        if (serverAddress_) {
            report(serverAddress_, std::nullopt);
            return;
        }
        running = race_;
    }
    if (running) {
        joinOrRetry(running, std::move(queue), std::move(completion));
        return;
    }
    const auto candidates = candidateAddresses();
    if (candidates.empty()) {
        report(std::nullopt, MessageError("No server addresses available"));
        return;
    }
    // A lone candidate is adopted without being probed.
    if (candidates.size() == 1) {
        setServerAddress(candidates.front());
        report(candidates.front(), std::nullopt);
        return;
    }
    std::vector<std::pair<std::string, std::string>> probes;
    // Candidates whose probe URL fails to build are left out of the race.
    for (const auto& candidate : candidates)
        if (auto url = buildUrl(candidate, "system/info/public", {{"format", "json"}}))
            probes.emplace_back(candidate, *url);
    if (probes.empty()) {
        report(std::nullopt, MessageError("No server addresses available"));
        return;
    }
    auto race = std::make_shared<AddressRace>(shared_from_this(), std::move(probes));
    {
        std::lock_guard lock(mutex_);
        // Another caller may have started a race meanwhile: join it instead of racing twice.
        running = race_;
        if (!running)
            race_ = race;
    }
    if (running) {
        joinOrRetry(running, std::move(queue), std::move(completion));
        return;
    }
    // The first caller joins before start, so it is registered before any probe can finish and end
    // the race.
    Waiter first{std::move(queue), std::move(completion)};
    race->join(first);
    race->start();
}

void ApiClient::joinOrRetry(const std::shared_ptr<AddressRace>& race, std::shared_ptr<platform::SerialQueue> queue,
                            ReconnectCompletion completion) {
    Waiter waiter{std::move(queue), std::move(completion)};
    // join fails only once the race has ended. The retry then reports the stored winner, or starts
    // a fresh race if every probe failed.
    if (!race->join(waiter))
        tryReconnect(std::move(waiter.queue), std::move(waiter.completion));
}

std::optional<std::string> ApiClient::getUrl(const std::string& path, const Query& query) {
    // With no address, this returns nullopt at once and starts a reconnect in the background, so
    // callers must ask again later.
    if (auto address = serverAddress())
        return buildUrl(*address, path, query);
    log("Error: Server address not set", kCategory);
    reconnect();
    return std::nullopt;
}

void ApiClient::reconnect() {
    log("tryReconnect to server", kCategory);
    // The result is discarded; the reconnect matters only for the address a winning probe stores.
    tryReconnect(nullptr, [](std::optional<std::string>, std::optional<MessageError>) {});
}

} // namespace quro
