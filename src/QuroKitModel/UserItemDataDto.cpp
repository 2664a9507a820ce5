/*
 * Codes a user's item data to and from JSON and keyed archives. Every method expands the one
 * field-list macro, so all four use the same keys in the same order. Decoding starts from an
 * all-unset record and fills only what the helpers find. Archiving and unarchiving go field by
 * field through shared helpers. Secure coding support is read and set through the shared per-class
 * setting for CodedClass::UserItemDataDto.
 */
#include "QuroKitModel/UserItemDataDto.h"

#include "QuroKitModel/KeyOrderedFields.h"
#include "QuroKitModel/RecordFieldCoding.h"

namespace quro {

UserItemDataDto UserItemDataDto::decode(const json::Decoder& decoder) {
    auto keyed = decoder.keyed();
    UserItemDataDto data;
// Each expansion reads the key spelled like the field itself, for example Rating from "Rating",
// into the matching optional.
#define QURO_DECODE_FIELD(type, name) detail::decodeField(keyed, #name, data.name);
    QURO_USER_ITEM_DATA_FIELDS(QURO_DECODE_FIELD)
#undef QURO_DECODE_FIELD
    return data;
}

void UserItemDataDto::encode(json::Encoder& encoder) const {
    // The field table is built once, on the first encode, and reused by every later call; each
    // entry pairs a key with a writer for that field.
    static const KeyOrderedFields<UserItemDataDto> fields = {
#define QURO_ENCODE_FIELD(type, name)                                                                        \
    {#name, [](json::KeyedEncoder& keyed, const UserItemDataDto& data) { detail::encodeField(keyed, #name, data.name); }},
        QURO_USER_ITEM_DATA_FIELDS(QURO_ENCODE_FIELD)
#undef QURO_ENCODE_FIELD
    };
    auto keyed = encoder.keyed();
    fields.encode(keyed, *this);
}

void UserItemDataDto::encodeWithCoder(KeyedArchiver& coder) const {
#define QURO_ARCHIVE_FIELD(type, name) detail::archiveField(coder, #name, name);
    QURO_USER_ITEM_DATA_FIELDS(QURO_ARCHIVE_FIELD)
#undef QURO_ARCHIVE_FIELD
}

// Returns a fresh shared record, filled field by field in list order through the unarchive helper.
std::shared_ptr<UserItemDataDto> UserItemDataDto::initWithCoder(const KeyedUnarchiver& coder) {
    auto data = std::make_shared<UserItemDataDto>();
#define QURO_UNARCHIVE_FIELD(type, name) detail::unarchiveField(coder, #name, data->name);
    QURO_USER_ITEM_DATA_FIELDS(QURO_UNARCHIVE_FIELD)
#undef QURO_UNARCHIVE_FIELD
    return data;
}

bool UserItemDataDto::supportsSecureCoding() { return quro::supportsSecureCoding(CodedClass::UserItemDataDto); }

void UserItemDataDto::setSupportsSecureCoding(bool supports) {
    quro::setSupportsSecureCoding(CodedClass::UserItemDataDto, supports);
}

} // namespace quro
