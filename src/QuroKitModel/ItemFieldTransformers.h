// The value transformers of an item's archived fields, each looked up by its storage's name at its
// first use and then kept: one set serves every row that a save writes, so that rows do not each
// go through the registry again.
#pragma once

#include "QuroKitModel/BaseItemDto.h"
#include "QuroKitModel/ValueTransformer.h"

#include <array>
#include <memory>

namespace quro {

class ItemFieldTransformers {
public:
    /// The transformer of `storage` (an archived one). Throws MessageError when none is registered
    /// under its name.
    const ValueTransformer& forStorage(ItemFieldStorage storage);

private:
    static constexpr std::size_t kStorages = static_cast<std::size_t>(ItemFieldStorage::UserItemDataDto) + 1;
    std::array<std::shared_ptr<ValueTransformer>, kStorages> found_;
};

} // namespace quro
