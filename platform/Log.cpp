/*
 * Turns every log call into one LogEntry and hands it to the sink installed for the process. emit
 * fills the entry with the bundle identifier as subsystem, then hides private text or masks
 * secrets in it, and finally writes to the sink that currentLogSink returns. That sink sits in a
 * never-destroyed shared_ptr guarded by a never-destroyed mutex. setLogSink replaces it under that
 * lock, and ScopedLogCapture uses this pair to put a CapturingLogSink in place and later restore
 * the earlier sink. Until a sink is set, makeDefaultLogSink chooses between the journal and
 * standard error.
 */
#include "platform/Log.h"

#include "platform/AppIdentity.h"
#include "platform/NoDestructor.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <systemd/sd-journal.h>

namespace quro::platform {

namespace {

// Writes "subsystem [category] message" as one line; for example, category "ApiClient" and message
// "hi" give "<subsystem> [ApiClient] hi", and an empty category drops the bracket part.
class StderrLogSink : public LogSink {
public:
    void write(const LogEntry& entry) override {
        std::string line = entry.subsystem;
        if (!entry.category.empty())
            line += " [" + entry.category + "]";
        line += " " + entry.message + "\n";
        // The lock serializes writers, so lines from concurrent threads reach stderr one after
        // another.
        std::lock_guard lock(mutex_);
        std::fputs(line.c_str(), stderr);
    }

private:
    std::mutex mutex_;
};

class JournalLogSink : public LogSink {
public:
    void write(const LogEntry& entry) override {
        std::string text = entry.category.empty() ? entry.message : "[" + entry.category + "] " + entry.message;
        // The category goes both into the text and into its own QURO_CATEGORY field; the field
        // list ends with nullptr, as sd_journal_send requires.
        sd_journal_send("MESSAGE=%s", text.c_str(), "SYSLOG_IDENTIFIER=%s", entry.subsystem.c_str(),
                        "QURO_CATEGORY=%s", entry.category.c_str(), "PRIORITY=%i", 5, nullptr);
    }
};

// The log's own state is never destroyed: threads that outlive main() (the shared URL session's)
// may still log while static objects are torn down.
std::mutex& sinkMutex() {
    static NoDestructor<std::mutex> mutex;
    return *mutex;
}

std::shared_ptr<LogSink>& sinkSlot() {
    static NoDestructor<std::shared_ptr<LogSink>> sink(makeDefaultLogSink());
    return *sink;
}

// The variable is read once, on the first private line, so setting it later has no effect; only
// the exact value "1" shows private text.
bool privateTextShown() {
    static const bool shown = [] {
        const char* value = std::getenv("QURO_LOG_PRIVATE");
        return value && std::string_view(value) == "1";
    }();
    return shown;
}

void emit(std::string_view message, std::string_view category, bool isPrivate) {
    LogEntry entry;
    entry.subsystem = std::string(kBundleIdentifier);
    entry.category = std::string(category);
    entry.isPrivate = isPrivate;
    // Hidden private text becomes "<private>" without being read; shown private text and public
    // text both pass through redactSecrets.
    entry.message = isPrivate && !privateTextShown() ? "<private>" : redactSecrets(message);
    // currentLogSink returns a copy of the shared_ptr, so the write runs outside sinkMutex and a
    // concurrent setLogSink cannot destroy this sink while it writes.
    currentLogSink()->write(entry);
}

} // namespace

std::shared_ptr<LogSink> makeDefaultLogSink() {
    // The only test is whether the journal socket exists; a stat failure for any reason selects
    // standard error.
    struct stat info {};
    if (::stat("/run/systemd/journal/socket", &info) == 0)
        return std::make_shared<JournalLogSink>();
    return std::make_shared<StderrLogSink>();
}

void setLogSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(sinkMutex());
    sinkSlot() = sink ? std::move(sink) : makeDefaultLogSink();
}

std::shared_ptr<LogSink> currentLogSink() {
    std::lock_guard lock(sinkMutex());
    return sinkSlot();
}

void CapturingLogSink::write(const LogEntry& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
}

std::vector<LogEntry> CapturingLogSink::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> CapturingLogSink::messages(std::string_view category) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& entry : entries_)
        if (category.empty() || entry.category == category)
            result.push_back(entry.message);
    return result;
}

bool CapturingLogSink::contains(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_)
        if (entry.message.find(fragment) != std::string::npos)
            return true;
    return false;
}

void CapturingLogSink::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

// previous_ is taken before setLogSink runs, so nested captures restore their sinks in reverse
// order as each is destroyed.
ScopedLogCapture::ScopedLogCapture()
    : sink_(std::make_shared<CapturingLogSink>())
    , previous_(currentLogSink()) {
    setLogSink(sink_);
}

ScopedLogCapture::~ScopedLogCapture() { setLogSink(previous_); }

} // namespace quro::platform

namespace quro {

void log(std::string_view message, std::string_view category) { platform::emit(message, category, false); }

void logPrivate(std::string_view message, std::string_view category) {
    platform::emit(message, category, true);
}

// With an empty category, stderr lines have no bracket and journal messages have no prefix.
void consoleLog(std::string_view message) { platform::emit(message, {}, false); }

} // namespace quro
