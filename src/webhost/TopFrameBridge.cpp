/*
 * Generates the two JavaScript user scripts of the top-frame bridge as text. Each script embeds
 * the registered names as an array literal, and both use the same event type. The relay script
 * parses the message format the page script sends: JSON text of {name, body}.
 */
#include "webhost/TopFrameBridge.h"

#include "webhost/JsLiteral.h"

namespace quro {
namespace {

/// The event type that carries a message from the page's world to the private one.
constexpr std::string_view kEventType = "quro-script-message";

// Renders the names as a JS array: {"a","b"} becomes ["a","b"], with each element as
// jsStringLiteral writes it, and no names give []. A comma goes before every element but the
// first, because only then does list hold more than "[".
std::string namesLiteral(const std::vector<std::string>& names) {
    std::string list = "[";
    for (const auto& name : names)
        list += (list.size() > 1 ? "," : "") + jsStringLiteral(name);
    return list + "]";
}

} // namespace

std::string TopFrameBridge::pageScript(const std::vector<std::string>& names) {
    // Taken before any page script runs, so that a later change to the globals cannot divert a
    // message.
    return "(function () {\n"
           "  var names = " + namesLiteral(names) + ";\n"
           "  var doc = document, dispatch = EventTarget.prototype.dispatchEvent,\n"
           "      Event = CustomEvent, stringify = JSON.stringify;\n"
           "  var handlers = {};\n"
           "  names.forEach(function (name) {\n"
           "    handlers[name] = Object.freeze({postMessage: function (body) {\n"
           "      dispatch.call(doc, new Event(" + jsStringLiteral(kEventType) + ",\n"
           "                                   {detail: stringify({name: name, body: body})}));\n"
           "    }});\n"
           "  });\n"
           "  var webkit = Object.freeze({messageHandlers: Object.freeze(handlers)});\n"
           "  Object.defineProperty(window, 'webkit',\n"
           "                        {value: webkit, enumerable: false, configurable: false, writable: false});\n"
           "})();\n";
}

std::string TopFrameBridge::relayScript(const std::vector<std::string>& names) {
    return "(function () {\n"
           "  var names = " + namesLiteral(names) + ";\n"
           "  var handlers = window.webkit.messageHandlers;\n"
           "  document.addEventListener(" + jsStringLiteral(kEventType) + ", function (event) {\n"
           "    if (typeof event.detail !== 'string') return;\n"
           "    var message = JSON.parse(event.detail);\n"
           "    if (!message || names.indexOf(message.name) < 0) return;\n"
           "    handlers[message.name].postMessage(message.body);\n"
           "  });\n"
           "})();\n";
}

} // namespace quro
