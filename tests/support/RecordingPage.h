// A page channel that keeps the scripts sent to it, in order.
//
// Threads: scripts may arrive from any thread at once (a download manager's two sessions report
// on their own queues); every member takes the one lock, and readers get a copy.
#pragma once

#include "interfaces/WebViewMessageDelegate.h"

#include <mutex>
#include <string>
#include <vector>

namespace quro::testing {

class RecordingPage : public WebViewMessageDelegate {
public:
    void respondToWebview(const std::string& script) override { record(script); }
    void respondToWebview(const std::string& script, ScriptCompletion) override { record(script); }

    /// The scripts received so far, oldest first.
    std::vector<std::string> scripts() const {
        std::lock_guard lock(mutex_);
        return scripts_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        scripts_.clear();
    }

private:
    void record(const std::string& script) {
        std::lock_guard lock(mutex_);
        scripts_.push_back(script);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> scripts_;
};

} // namespace quro::testing
