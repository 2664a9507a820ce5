// One quick action the page offers, as it describes it in its "shortcuts" message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quro {

struct AppShortcut {
    /// Stored, not shown.
    std::string LongLabel;
    /// The action's type and its title.
    std::string Label;
    /// Stored, not shown; a value that is not text counts as missing.
    std::optional<std::string> Icon;
    /// The identifier the page gets back when the action is chosen ("shortcutid").
    std::string Id;

    /// A JSON text of an array of objects with "LongLabel", "Label" and "Id" (text, required) and
    /// "Icon"; none when the text is not such an array or any element is not such an object.
    static std::optional<std::vector<AppShortcut>> listFromJson(std::string_view text);
};

} // namespace quro
