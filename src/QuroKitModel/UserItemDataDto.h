// The signed-in user's state of one library item, as the server reports it.
#pragma once

#include "QuroKitModel/SecureCoding.h"
#include "platform/Json.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quro {

class KeyedUnarchiver;

// The fields in coding order: (type, name). The name is the JSON and archive key.
#define QURO_USER_ITEM_DATA_FIELDS(FIELD)                                                                              \
    FIELD(double, Rating)                                                                                              \
    FIELD(double, PlayedPercentage)                                                                                    \
    FIELD(std::int64_t, UnplayedItemCount)                                                                             \
    FIELD(std::int64_t, PlaybackPositionTicks)                                                                         \
    FIELD(std::int64_t, PlayCount)                                                                                     \
    FIELD(bool, IsFavorite)                                                                                            \
    FIELD(bool, Likes)                                                                                                 \
    FIELD(std::string, LastPlayedDate)                                                                                 \
    FIELD(bool, Played)                                                                                                \
    FIELD(std::string, Key)                                                                                            \
    FIELD(std::string, ItemId)

/// Shared by reference (`std::shared_ptr`). Every field is optional in JSON and in archives, and an
/// unset field reads as unset: no accessor substitutes a default. `LastPlayedDate` stays the
/// server's text.
class UserItemDataDto final : public SecureCoding {
public:
    UserItemDataDto() = default;

#define QURO_DECLARE_FIELD(type, name) std::optional<type> name;
    QURO_USER_ITEM_DATA_FIELDS(QURO_DECLARE_FIELD)
#undef QURO_DECLARE_FIELD

    /// Each key read when present and not null; a value of another kind fails the whole record.
    static UserItemDataDto decode(const json::Decoder& decoder);
    /// Only the set fields; an all-unset record is {}.
    void encode(json::Encoder& encoder) const;

    CodedClass codedClass() const override { return CodedClass::UserItemDataDto; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    static std::shared_ptr<UserItemDataDto> initWithCoder(const KeyedUnarchiver& coder);

    static bool supportsSecureCoding();
    static void setSupportsSecureCoding(bool supports);
};

} // namespace quro
