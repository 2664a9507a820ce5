// A page channel that keeps the scripts sent to it, in order.
#pragma once

#include "interfaces/WebViewMessageDelegate.h"

#include <string>
#include <vector>

namespace quro::testing {

class RecordingPage : public WebViewMessageDelegate {
public:
    void respondToWebview(const std::string& script) override { scripts.push_back(script); }
    void respondToWebview(const std::string& script, ScriptCompletion) override { scripts.push_back(script); }
    std::vector<std::string> scripts;
};

} // namespace quro::testing
