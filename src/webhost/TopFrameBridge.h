// The page's message channels, offered to the top frame alone.
//
// The native handlers are registered in a private script world that no page script can enter,
// so no frame has window.webkit.messageHandlers of its own. Two user scripts, injected into the
// top frame only before any page script runs, build the bridge: `pageScript` (in the page's
// world) offers window.webkit.messageHandlers.<name>.postMessage(body) for the registered names
// and passes each message on as a DOM event on the document, as JSON text; `relayScript` (in the
// private world) takes those events and posts them to the real handlers. A frame inside the
// page (an iframe of another origin included) gets neither script and cannot reach the top
// frame's document, so nothing it posts reaches native code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quro {

class TopFrameBridge {
public:
    /// The script world the handlers are registered in.
    static constexpr std::string_view kWorldName = "quro-bridge";

    /// For the page's world: window.webkit.messageHandlers with exactly `names`, frozen.
    static std::string pageScript(const std::vector<std::string>& names);

    /// For the private world: posts each message the page script passes on to its handler, for
    /// `names` only.
    static std::string relayScript(const std::vector<std::string>& names);
};

} // namespace quro
