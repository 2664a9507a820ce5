/*
 * Takes the page's shortcuts message, decodes the JSON text it carries into AppShortcut entries
 * and hands them to the install callback, if one was given.
 */
#include "webhost/ShortcutHelper.h"

namespace quro {

ShortcutHelper::ShortcutHelper(Install install) : install_(std::move(install)) {}

void ShortcutHelper::userContentController(const ScriptMessage& message) {
    if (message.name != "shortcuts" || !message.body.is_object())
        return;
    const auto value = message.body.find("shortcuts");
    if (value == message.body.end() || !value->is_string())
        return;
    setShortcuts(value->get<std::string>());
}

void ShortcutHelper::setShortcuts(std::string_view jsonText) {
    const auto shortcuts = AppShortcut::listFromJson(jsonText);
    // A list that fails to decode clears the installed shortcuts rather than leaving the old ones
    // in place.
    if (!shortcuts) {
        clearShortcuts();
        return;
    }
    if (install_)
        install_(*shortcuts);
}

void ShortcutHelper::clearShortcuts() {
    if (install_)
        install_({});
}

} // namespace quro
