/*
 * Gives the transformer for archived user item data its allowed class list and the name it is
 * registered under.
 */
#include "QuroKitModel/UserItemDataDtoValueTransformer.h"

namespace quro {

std::span<const CodedClass> UserItemDataDtoValueTransformer::allowedTopLevelClasses() {
    // The array has static storage, so the returned span stays valid after the call.
    static constexpr CodedClass kClasses[] = {CodedClass::UserItemDataDto};
    return kClasses;
}

const std::string& UserItemDataDtoValueTransformer::transformerName() {
    static const std::string name(plainName(CodedClass::UserItemDataDto));
    return name;
}

} // namespace quro
