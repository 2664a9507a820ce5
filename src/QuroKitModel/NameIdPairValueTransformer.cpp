/*
 * Lists the classes an archived NameIdPair value may decode to at the top level: one pair or an
 * array. It also gives the name the transformer is registered under.
 */
#include "QuroKitModel/NameIdPairValueTransformer.h"

namespace quro {

std::span<const CodedClass> NameIdPairValueTransformer::allowedTopLevelClasses() {
    static constexpr CodedClass kClasses[] = {CodedClass::NameIdPair, CodedClass::NSArray};
    return kClasses;
}

const std::string& NameIdPairValueTransformer::transformerName() {
    static const std::string name(plainName(CodedClass::NameIdPair));
    return name;
}

} // namespace quro
