/*
 * Reads and writes a NameIdPair in two forms: JSON through a keyed decoder and encoder, and keyed
 * archives through the archiver and unarchiver, both under the keys "Name" and "Id". Every reader
 * starts from a pair with both fields empty and fills only what the field helpers find.
 * Secure-coding support is a flag kept in a shared registry under CodedClass::NameIdPair.
 */
#include "QuroKitModel/NameIdPair.h"

#include "QuroKitModel/RecordFieldCoding.h"

namespace quro {

NameIdPair NameIdPair::decode(const json::Decoder& decoder) {
    auto keyed = decoder.keyed();
    // Both fields start empty, so a key that is absent or null leaves its field as nullopt.
    NameIdPair pair(std::nullopt, std::nullopt);
    detail::decodeField(keyed, "Name", pair.Name);
    detail::decodeField(keyed, "Id", pair.Id);
    return pair;
}

void NameIdPair::encode(json::Encoder& encoder) const {
    auto keyed = encoder.keyed();
    // In key order, as the text keeps it.
    detail::encodeField(keyed, "Id", Id);
    detail::encodeField(keyed, "Name", Name);
}

void NameIdPair::encodeWithCoder(KeyedArchiver& coder) const {
    detail::archiveField(coder, "Name", Name);
    detail::archiveField(coder, "Id", Id);
}

std::shared_ptr<NameIdPair> NameIdPair::initWithCoder(const KeyedUnarchiver& coder) {
    // Built with make_shared because archived pairs are shared by pointer. Fields the archive
    // lacks stay nullopt.
    auto pair = std::make_shared<NameIdPair>(std::nullopt, std::nullopt);
    detail::unarchiveField(coder, "Name", pair->Name);
    detail::unarchiveField(coder, "Id", pair->Id);
    return pair;
}

bool NameIdPair::supportsSecureCoding() { return quro::supportsSecureCoding(CodedClass::NameIdPair); }

void NameIdPair::setSupportsSecureCoding(bool supports) {
    quro::setSupportsSecureCoding(CodedClass::NameIdPair, supports);
}

} // namespace quro
