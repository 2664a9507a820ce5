#include "connection/ApiClient.h"

#include "QuroKitModel/Utf8.h"
#include "connection/NSURLSession.h"
#include "platform/Log.h"
#include "platform/UrlComponents.h"

#include <algorithm>

namespace quro {

namespace {

constexpr std::string_view kCategory = "ApiClient";
constexpr std::chrono::seconds kRequestTimeout{60};

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool endsWithIgnoringCase(const std::string& text, std::string_view suffix) {
    if (text.size() < suffix.size())
        return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return asciiLower(a) == asciiLower(b); });
}

bool isUrlQueryAllowed(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string percentEncodeQueryAllowed(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (isUrlQueryAllowed(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0f];
        }
    }
    return encoded;
}

/// Drops straight and curly quotation marks and apostrophes.
std::string withoutQuotes(const std::optional<std::string>& value) {
    if (!value)
        return {};
    std::string text = *value;
    for (std::string_view mark : {"\u2018", "\u2019", "\u201C", "\u201D"}) {
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
            text.erase(at, mark.size());
    }
    std::erase_if(text, [](char c) { return c == '"' || c == '\''; });
    return text;
}

std::string printed(const platform::HttpError& error) {
    std::string text = error.message + " (code " + std::to_string(error.numericCode());
    if (!error.detail.empty())
        text += ": " + error.detail;
    return text + ")";
}

} // namespace

void logDecodingFailure(const std::string& body, const std::string& error) {
    log("Error deserializing json " + (isValidUtf8(body) ? body : std::string()) + "\n\nError: " + error, kCategory);
}

ApiClient::ApiClient(ServerInfo serverInfo, DeviceInfo deviceInfo)
    : deviceInfo_(std::move(deviceInfo))
    , serverInfo_(std::move(serverInfo))
    , accessToken_(serverInfo_.AccessToken) {}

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
    return serverInfo_.DateLastAccessed.value_or(distantPast);
}

std::optional<std::string> ApiClient::accessToken() const {
    std::lock_guard lock(mutex_);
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
}

void ApiClient::clearServerAddress() { setServerAddress(std::nullopt); }

void ApiClient::setServerAddress(std::optional<std::string> address) {
    std::lock_guard lock(mutex_);
    serverAddress_ = std::move(address);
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
    const std::string urlText = authorized.url.empty() ? "null" : authorized.url;
    log("Getting response from " + urlText, kCategory);
    auto task = NSURLSession::defaultSession()->dataTask(
        std::move(authorized), [decode = std::move(decode), fail = std::move(fail), urlText](platform::HttpResult result) {
            if (result.error) {
                log("Error fetching content for " + urlText + ": " + printed(*result.error), kCategory);
                fail(MessageError(result.error->message));
                return;
            }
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

void ApiClient::post(const std::string& url, std::string body, TextCompletion completion) {
    platform::HttpRequest request(url);
    request.method = "POST";
    request.timeoutInterval = kRequestTimeout;
    request.setValue("application/json", "Content-Type");
    std::optional<std::string> token;
    {
        std::lock_guard lock(mutex_);
        token = accessToken_;
    }
    request = addAuthorizationHeader(std::move(request), deviceInfo_, token);
    request.body = std::move(body);
    log("Getting response from " + url, kCategory);
    sendForText(std::move(request), url, std::move(completion), true);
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

void ApiClient::sendForText(platform::HttpRequest request, const std::string& urlText, TextCompletion completion, bool upload) {
    auto session = NSURLSession::defaultSession();
    auto reply = [urlText, completion = std::move(completion)](platform::HttpResult result) {
        if (result.error) {
            log("Error posting content to " + urlText + ": " + printed(*result.error), kCategory);
            completion(std::nullopt);
            return;
        }
        const int status = result.response ? result.response->statusCode : 0;
        if (!result.response || status < 200 || status > 299) {
            log("Error posting content to " + urlText + ": Invalid response", kCategory);
            completion(std::nullopt);
            return;
        }
        if (!result.data.empty() && isValidUtf8(result.data))
            completion(std::move(result.data));
        else
            completion(std::to_string(status));
    };
    std::shared_ptr<platform::HttpTask> task;
    if (upload) {
        std::string body = std::move(request.body);
        task = session->uploadTask(std::move(request), std::move(body), std::move(reply));
    } else {
        task = session->dataTask(std::move(request), std::move(reply));
    }
    task->resume();
}

} // namespace quro
