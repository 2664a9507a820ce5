// One node of the car screen's browse tree.
#pragma once

#include "QuroKitModel/BaseItemDto.h"
#include "companions/ContentItem.h"

#include <memory>
#include <vector>

namespace quro {

/// Plain data owned by its parent (or the tree, for root tabs and server-less nodes).
struct BrowseTreeNode {
    /// Set for nodes of library items and library subsections; none for tabs, fixed nodes,
    /// servers and library views.
    std::weak_ptr<BrowseTreeNode> parent;
    std::shared_ptr<ContentItem> value;
    /// The library item the node stands for, or none.
    std::shared_ptr<BaseItemDto> libraryItem;
    /// Children were set at least once since the node was made.
    bool isLoaded = false;
    std::vector<std::shared_ptr<BrowseTreeNode>> children;

    static std::shared_ptr<BrowseTreeNode> container(std::string identifier, std::string title,
                                                     std::shared_ptr<BrowseTreeNode> parent = nullptr) {
        auto node = std::make_shared<BrowseTreeNode>();
        node->parent = parent;
        node->value = std::make_shared<ContentItem>();
        node->value->identifier = std::move(identifier);
        node->value->title = std::move(title);
        node->value->container = true;
        return node;
    }
};

} // namespace quro
