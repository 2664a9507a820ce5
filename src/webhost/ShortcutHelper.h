// The page's "shortcuts" message: the quick actions the application offers, installed as the
// actions of its desktop entry (see ApplicationDesktopEntry). Main thread.
#pragma once

#include "webhost/AppShortcut.h"
#include "webhost/ScriptMessage.h"

#include <functional>
#include <vector>

namespace quro {

class ShortcutHelper : public ScriptMessageHandler {
public:
    /// Makes `shortcuts`, in their order, the application's quick actions (empty: none).
    using Install = std::function<void(const std::vector<AppShortcut>& shortcuts)>;

    explicit ShortcutHelper(Install install);

    /// Ignores other names, bodies that are not objects and a "shortcuts" value that is not text;
    /// otherwise sets the shortcuts from the text.
    void userContentController(const ScriptMessage& didReceiveScriptMessage) override;

    /// Installs the decoded list, or none at all when any element fails to decode.
    void setShortcuts(std::string_view jsonText);
    void clearShortcuts();

private:
    Install install_;
};

} // namespace quro
