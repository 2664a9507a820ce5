/*
 * Looks up each storage's transformer by name on first request, caches it in that storage's slot,
 * and throws when the registry has none.
 */
#include "QuroKitModel/ItemFieldTransformers.h"

#include "platform/MessageError.h"

namespace quro {

const ValueTransformer& ItemFieldTransformers::forStorage(ItemFieldStorage storage) {
    auto& held = found_.at(static_cast<std::size_t>(storage));
    if (!held) {
        const auto name = BaseItemDto::transformerName(storage);
        held = ValueTransformer::forName(name);
        if (!held)
            throw MessageError("no value transformer named " + std::string(name));
    }
    return *held;
}

} // namespace quro
