// A reference to another library object by name and id (an artist, an album artist, a folder).
#pragma once

#include "QuroKitModel/SecureCoding.h"
#include "platform/Json.h"

#include <memory>
#include <optional>
#include <string>

namespace quro {

class KeyedUnarchiver;

/// Shared by reference (`std::shared_ptr`); both fields optional in JSON and in archives.
class NameIdPair final : public SecureCoding {
public:
    NameIdPair(std::optional<std::string> Name, std::optional<std::string> Id)
        : Name(std::move(Name))
        , Id(std::move(Id)) {}

    std::optional<std::string> Name;
    std::optional<std::string> Id;

    /// Each key read when present and not null; a value that is not a string fails.
    static NameIdPair decode(const json::Decoder& decoder);
    /// Only the set fields.
    void encode(json::Encoder& encoder) const;

    CodedClass codedClass() const override { return CodedClass::NameIdPair; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    static std::shared_ptr<NameIdPair> initWithCoder(const KeyedUnarchiver& coder);

    static bool supportsSecureCoding();
    static void setSupportsSecureCoding(bool supports);
};

} // namespace quro
