// The page's "appSettings" message: sets or removes one of the user's settings.
#pragma once

#include "connection/AppSettings.h"
#include "webhost/ScriptMessage.h"

#include <string_view>

namespace quro {

/// Body {"key": text, "value": text}: stores the text under the key. A "value" that is missing,
/// null or not a text removes the key. Other names and bodies without a text "key" are ignored.
/// Nothing is answered.
class AppSettingsMessageHandler : public ScriptMessageHandler {
public:
    /// The message name the host registers this handler under.
    static constexpr std::string_view messageHandlerName = "appSettings";

    void userContentController(const ScriptMessage& didReceiveScriptMessage) override;

private:
    AppSettings settings_;
};

} // namespace quro
