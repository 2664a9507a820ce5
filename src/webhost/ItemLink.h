// A link that opens one library item in the page: quro://items?itemid=ID&serverid=SERVER.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quro {

struct ItemLink {
    std::string itemId;
    std::string serverId;

    /// The scheme must be exactly "quro"; the host "items" and the query names "itemid" and
    /// "serverid" are compared without regard to case, a later query item replacing an earlier one
    /// of the same name; values are percent-decoded. None when either id is missing.
    static std::optional<ItemLink> parse(std::string_view url);

    /// The page script that shows the item through the page's "appRouter" module.
    std::string showItemScript() const;
};

} // namespace quro
