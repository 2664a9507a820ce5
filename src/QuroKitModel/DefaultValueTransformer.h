// The transformer of archived attributes that name no transformer of their own: the library item's
// lists of texts and maps of text to text. Registered as "NSSecureUnarchiveFromData", the name of
// the platform's default secure transformer.
//
// Write `ObjectGraph::strings(list)` or `ObjectGraph::stringMap(map)`; read back with `asStrings()`
// or `asStringMap()` on the graph, which answer none when the bytes held another shape. A record
// anywhere in the bytes (a `NameIdPair`, a `MediaStream`, ...), a number or a nil gives no value.
#pragma once

#include "QuroKitModel/SecureUnarchiveFromDataTransformer.h"

#include <span>
#include <string>

namespace quro {

class DefaultValueTransformer final : public SecureUnarchiveFromDataTransformer {
public:
    /// Texts, and arrays and dictionaries of texts: `NSArray`, `NSDictionary`, `NSString`.
    static std::span<const CodedClass> allowedTopLevelClasses();
    /// "NSSecureUnarchiveFromData".
    static const std::string& transformerName();

protected:
    std::span<const CodedClass> allowedClasses() const override { return allowedTopLevelClasses(); }
};

} // namespace quro
