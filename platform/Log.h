// The log line of the whole system.
//
// `log` writes one line per call: the bundle identifier as subsystem, the calling component's
// name as category and the message. Lines go to the systemd journal when one runs, otherwise to
// standard error. Before any sink sees a message, secrets in it are masked (`redactSecrets`), and
// the text of `logPrivate` is replaced by "<private>" at the default level.
#pragma once

#include "platform/SecretRedaction.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quro {

/// One public line in `category` (for example "ApiClient", "KeychainHelper").
void log(std::string_view message, std::string_view category);

/// One line whose text is private: written as "<private>" unless the process runs with
/// QURO_LOG_PRIVATE=1.
void logPrivate(std::string_view message, std::string_view category);

/// A plain console line, for the few components that write without a category.
void consoleLog(std::string_view message);

} // namespace quro

namespace quro::platform {

struct LogEntry {
    std::string subsystem;
    std::string category; ///< empty for console lines
    std::string message;  ///< already redacted; "<private>" for hidden private text
    bool isPrivate = false;
};

/// Where log lines go. Implementations must accept calls from any thread.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogEntry& entry) = 0;
};

/// The journal when its socket exists, otherwise standard error.
std::shared_ptr<LogSink> makeDefaultLogSink();

/// Replaces the process's sink; nullptr restores the default one.
void setLogSink(std::shared_ptr<LogSink> sink);

/// Keeps every entry in memory; for tests.
class CapturingLogSink : public LogSink {
public:
    void write(const LogEntry& entry) override;
    std::vector<LogEntry> entries() const;
    /// Messages of `category` (all categories when empty), in order.
    std::vector<std::string> messages(std::string_view category = {}) const;
    bool contains(std::string_view fragment) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogEntry> entries_;
};

/// Installs a capturing sink for its lifetime and restores the previous sink afterwards.
class ScopedLogCapture {
public:
    ScopedLogCapture();
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    CapturingLogSink& sink() { return *sink_; }

private:
    std::shared_ptr<CapturingLogSink> sink_;
    std::shared_ptr<LogSink> previous_;
};

/// The sink in use; mainly for ScopedLogCapture.
std::shared_ptr<LogSink> currentLogSink();

} // namespace quro::platform
