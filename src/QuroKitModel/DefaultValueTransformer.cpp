/*
 * Holds the default transformer's allowed classes and registry name as function-local statics,
 * built once on first call and handed out by span or reference.
 */
#include "QuroKitModel/DefaultValueTransformer.h"

namespace quro {

std::span<const CodedClass> DefaultValueTransformer::allowedTopLevelClasses() {
    static constexpr CodedClass kClasses[] = {CodedClass::NSArray, CodedClass::NSDictionary,
                                              CodedClass::NSString};
    return kClasses;
}

const std::string& DefaultValueTransformer::transformerName() {
    static const std::string name("NSSecureUnarchiveFromData");
    return name;
}

} // namespace quro
