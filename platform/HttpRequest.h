// What an HTTP task sends: method, URL, headers, body and its time-outs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quro::platform {

/// Header fields in the order they were set. Names compare without regard to ASCII letter case.
class HttpHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    /// The first value under `name`, or none.
    std::optional<std::string> value(std::string_view name) const;

    /// Replaces every field named `name` by one field; an empty `value` still sends the field.
    void set(std::string_view name, std::string value);
    void add(std::string_view name, std::string value);
    void remove(std::string_view name);

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

    static bool namesEqual(std::string_view a, std::string_view b);

private:
    std::vector<Field> fields_;
};

struct HttpRequest {
    HttpRequest() = default;
    explicit HttpRequest(std::string url) : url(std::move(url)) {}

    /// Absolute URL; only "http" and "https" are accepted.
    std::string url;
    /// Sent as it stands ("GET", "POST", "DELETE", ...).
    std::string method = "GET";
    /// Values may not hold CR, LF or NUL: a task carrying one fails before anything is sent.
    HttpHeaders headers;
    std::string body;
    /// Longest stretch without any byte moving in either direction before the task fails with
    /// `timedOut`; none uses the session configuration's `timeoutIntervalForRequest`. Not a cap on
    /// the whole transfer.
    std::optional<std::chrono::milliseconds> timeoutInterval;
    /// The cap on the whole transfer: the longest the task may take from its start to the last
    /// byte of its final answer (redirects included), however bytes keep moving; past it the task
    /// fails with `timedOut`. None: no cap, as media downloads need, which are long and go on by
    /// range. A background session's download tasks ignore it.
    std::optional<std::chrono::milliseconds> maximumDuration;
    /// The longest response body taken, counted after decoding: an answer that declares a longer
    /// one (Content-Length), or whose bytes pass it, fails the task with `dataLengthExceedsMaximum`
    /// at once, without receiving the rest. None: the session's ceiling for bodies held in memory,
    /// no ceiling for bodies written to a file.
    std::optional<std::uint64_t> maximumBodyBytes;

    std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const { return headers.value(field); }
    void setValue(std::string value, std::string_view forHTTPHeaderField) {
        headers.set(forHTTPHeaderField, std::move(value));
    }
};

} // namespace quro::platform
