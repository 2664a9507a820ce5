/*
 * A loopback HTTP receiver records each request and, when a hold is set, pauses reading a body at
 * a chosen byte count until a test releases it. The constructor starts a listener thread that
 * hands every accepted connection to serve. Serve parses the head and reads the body up to its
 * Content-Length, stopping at passHold while a hold applies. Test threads use the holdAt,
 * waitUntilHeld, release and waitFor calls, which share state with serve under mutex_ and are
 * woken through changed_. The destructor sets stopping_, which ends any hold and the serving.
 */
#include "support/FakeUploadReceiver.h"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>

namespace quro::testing {

namespace {

// Cap on bytes buffered while looking for the blank line; a head that has not ended by then is not
// parsed, so the request is not recorded.
constexpr std::size_t kLongestHead = 64 * 1024;

// Sizes are compared first, so std::equal never reads past the end of b.
bool namesEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A carriage return is dropped only at the end, where a header value can keep one from its line
// ending.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// send may write only part of data, so it loops; MSG_NOSIGNAL turns a closed peer into a failed
// send instead of SIGPIPE.
bool sendAll(int connection, std::string_view data) {
    while (!data.empty()) {
        const auto sent = ::send(connection, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

} // namespace

// With duplicate names, the first header in request order wins.
std::optional<std::string> FakeUploadReceiver::Upload::header(const std::string& name) const {
    for (const auto& [fieldName, value] : headers)
        if (namesEqual(fieldName, name))
            return value;
    return std::nullopt;
}

FakeUploadReceiver::FakeUploadReceiver(int status) : status_(status) {
    // The lambda forwards each connection to serve, so connections are served on this one thread.
    thread_ = std::thread([this] { listener_.serveEach([this](int connection) { serve(connection); }); });
}

// The flag is set and the live connection shut down under the lock, so a recv blocked in serve
// returns. The notify wakes a passHold wait before the listener is closed and the thread joined.
FakeUploadReceiver::~FakeUploadReceiver() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (connection_ >= 0)
            ::shutdown(connection_, SHUT_RDWR);
    }
    changed_.notify_all();
    listener_.shutdown();
    thread_.join();
}

std::string FakeUploadReceiver::baseUrl() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

void FakeUploadReceiver::holdAt(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    holdAt_ = bytes;
    // Clearing held_ makes waitUntilHeld wait for a new hold, not an earlier one.
    held_ = false;
}

bool FakeUploadReceiver::waitUntilHeld(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return held_; });
}

void FakeUploadReceiver::release() {
    {
        std::lock_guard lock(mutex_);
        holdAt_.reset();
        held_ = false;
        // passHold compares this counter with the value it saw when it held, so only a release
        // made after the hold ends its wait.
        ++releases_;
    }
    changed_.notify_all();
}

bool FakeUploadReceiver::waitForCompleteUploads(std::size_t count, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(uploads_.begin(), uploads_.end(),
                                                       [](const Upload& upload) { return upload.complete; })) >= count;
    });
}

std::vector<FakeUploadReceiver::Upload> FakeUploadReceiver::uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
}

bool FakeUploadReceiver::passHold(std::int64_t received, bool& wasHeld) {
    std::unique_lock lock(mutex_);
    // wasHeld belongs to the body that serve is reading, so each body is held at most once even if
    // holdAt stays set.
    if (!wasHeld && holdAt_ && received >= *holdAt_) {
        wasHeld = true;
        held_ = true;
        changed_.notify_all();
        const auto releases = releases_;
        changed_.wait(lock, [&] { return releases_ != releases || stopping_; });
    }
    return !stopping_;
}

void FakeUploadReceiver::serve(int connection) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        connection_ = connection;
    }
    Upload upload;
    std::string buffer;
    char chunk[64 * 1024];
    std::size_t headEnd = std::string::npos;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos && buffer.size() < kLongestHead) {
        const auto count = ::recv(connection, chunk, sizeof chunk, 0);
        if (count <= 0)
            break;
        buffer.append(chunk, static_cast<std::size_t>(count));
    }
    std::int64_t length = 0;
    if (headEnd != std::string::npos) {
        std::string_view head(buffer.data(), headEnd);
        const auto lineEnd = head.find("\r\n");
        const auto requestLine = head.substr(0, lineEnd);
        const auto firstSpace = requestLine.find(' ');
        const auto secondSpace = requestLine.find(' ', firstSpace + 1);
        upload.method = std::string(requestLine.substr(0, firstSpace));
        const auto target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        const auto question = target.find('?');
        upload.path = std::string(target.substr(0, question));
        if (question != std::string_view::npos)
            upload.query = std::string(target.substr(question + 1));
        // Header lines without a colon are skipped.
        for (auto rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2); !rest.empty();) {
            const auto end = rest.find("\r\n");
            const auto line = rest.substr(0, end);
            if (const auto colon = line.find(':'); colon != std::string_view::npos)
                upload.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        }
        // A missing or unreadable Content-Length leaves length at 0, so no further body is read.
        if (const auto declared = upload.header("Content-Length"))
            std::from_chars(declared->data(), declared->data() + declared->size(), length);
        upload.body = buffer.substr(headEnd + 4);
        bool open = true;
        bool wasHeld = false;
        while (open && static_cast<std::int64_t>(upload.body.size()) < length) {
            std::size_t wanted = std::min<std::size_t>(sizeof chunk, static_cast<std::size_t>(length) - upload.body.size());
            {
                std::lock_guard lock(mutex_);
                // Caps the read so the body reaches exactly holdAt_. With a hold at 100000 and
                // 30000 bytes in, the reads are 65536 and then 4464, and passHold holds at 100000.
                if (!wasHeld && holdAt_ && static_cast<std::int64_t>(upload.body.size()) < *holdAt_)
                    wanted = std::min<std::size_t>(wanted, static_cast<std::size_t>(*holdAt_) - upload.body.size());
            }
            if (!passHold(static_cast<std::int64_t>(upload.body.size()), wasHeld))
                break;
            const auto count = ::recv(connection, chunk, wanted, 0);
            if (count <= 0)
                open = false;
            else
                upload.body.append(chunk, static_cast<std::size_t>(count));
        }
        // Fails when the connection closed early or when the first read brought more bytes than
        // were announced.
        upload.complete = static_cast<std::int64_t>(upload.body.size()) == length;
    }
    // Only complete requests are answered.
    if (upload.complete)
        sendAll(connection, "HTTP/1.1 " + std::to_string(status_) + " Answered\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    {
        std::lock_guard lock(mutex_);
        connection_ = -1;
        // An empty method means no head was parsed, so nothing is recorded.
        if (!upload.method.empty())
            uploads_.push_back(std::move(upload));
    }
    changed_.notify_all();
}

} // namespace quro::testing
