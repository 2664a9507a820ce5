/*
 * Supplies the classes the MediaSourceInfo transformer accepts when unarchiving, and the name it
 * registers under.
 */
#include "QuroKitModel/MediaSourceInfoValueTransformer.h"

namespace quro {

std::span<const CodedClass> MediaSourceInfoValueTransformer::allowedTopLevelClasses() {
    static constexpr CodedClass kClasses[] = {CodedClass::MediaSourceInfo, CodedClass::NSArray, CodedClass::MediaStream};
    return kClasses;
}

const std::string& MediaSourceInfoValueTransformer::transformerName() {
    // Built once, on first call.
    static const std::string name(plainName(CodedClass::MediaSourceInfo));
    return name;
}

} // namespace quro
