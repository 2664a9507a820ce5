/*
 * Supplies the one class, MediaStream, that its transformer accepts when unarchiving, and its
 * registration name.
 */
#include "QuroKitModel/MediaStreamValueTransformer.h"

namespace quro {

std::span<const CodedClass> MediaStreamValueTransformer::allowedTopLevelClasses() {
    static constexpr CodedClass kClasses[] = {CodedClass::MediaStream};
    return kClasses;
}

const std::string& MediaStreamValueTransformer::transformerName() {
    static const std::string name(plainName(CodedClass::MediaStream));
    return name;
}

} // namespace quro
