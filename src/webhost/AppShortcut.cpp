/*
 * Parses the page's shortcut list all or nothing: one malformed element rejects the whole list
 * rather than being skipped.
 */
#include "webhost/AppShortcut.h"

#include "platform/Json.h"

namespace quro {
namespace {

// An absent member and a member that is not text both answer none, so a numeric "Id" counts as
// missing.
std::optional<std::string> requiredText(const json::Value& object, const char* key) {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

} // namespace

std::optional<std::vector<AppShortcut>> AppShortcut::listFromJson(std::string_view text) {
    json::Value list;
    // A parse error becomes none and does not reach the caller.
    try {
        list = json::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!list.is_array())
        return std::nullopt;
    std::vector<AppShortcut> shortcuts;
    for (const auto& element : list) {
        if (!element.is_object())
            return std::nullopt;
        auto longLabel = requiredText(element, "LongLabel");
        auto label = requiredText(element, "Label");
        auto id = requiredText(element, "Id");
        if (!longLabel || !label || !id)
            return std::nullopt;
        // Icon is optional: when it is missing or not text it stays none, and the element is still
        // kept.
        shortcuts.push_back(AppShortcut{std::move(*longLabel), std::move(*label), requiredText(element, "Icon"),
                                        std::move(*id)});
    }
    return shortcuts;
}

} // namespace quro
