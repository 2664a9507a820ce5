/*
 * Codes MediaStream to and from JSON and keyed archives by expanding QURO_MEDIA_STREAM_FIELDS once
 * per direction, each field keyed by its own name. The two enumeration fields are archived as
 * their case names and read back through the name lookups, so an unknown name becomes unset rather
 * than an error. JSON input must be valid UTF-8, and any decoding failure, including an unknown
 * enumeration name, yields null with nothing logged.
 */
#include "QuroKitModel/MediaStream.h"

#include "QuroKitModel/KeyOrderedFields.h"
#include "QuroKitModel/RecordFieldCoding.h"
#include "QuroKitModel/Utf8.h"

namespace quro {

namespace detail {
namespace {

template <class Enum> void archiveNamedCase(KeyedArchiver& coder, std::string_view key, const std::optional<Enum>& field) {
    // Writes the case name, or an absent string when the field is unset, so an archive never
    // carries the raw case number.
    coder.encode(key, field ? std::optional<std::string>(name(*field)) : std::nullopt);
}

// Absent or nil counts as the empty text, which is no name either.
template <class Enum, class FromName>
void unarchiveNamedCase(const KeyedUnarchiver& coder, std::string_view key, std::optional<Enum>& field,
                        FromName fromName) {
    std::optional<std::string> text;
    coder.decode(key, text);
    // Text that matches no case name exactly, for example lowercase "audio", sets the field to
    // none and overwrites any earlier value.
    field = fromName(text.value_or(std::string()));
}

} // namespace

// Chosen by overload resolution when the field macro expands over Type.
void archiveField(KeyedArchiver& coder, std::string_view key, const std::optional<MediaStreamType>& field) {
    archiveNamedCase(coder, key, field);
}

void archiveField(KeyedArchiver& coder, std::string_view key, const std::optional<SubtitleDeliveryMethod>& field) {
    archiveNamedCase(coder, key, field);
}

// For example, the text "Video" gives case 2 and "video" gives none.
void unarchiveField(const KeyedUnarchiver& coder, std::string_view key, std::optional<MediaStreamType>& field) {
    unarchiveNamedCase(coder, key, field, mediaStreamType);
}

// Reads the same way through the SubtitleDeliveryMethod names.
void unarchiveField(const KeyedUnarchiver& coder, std::string_view key, std::optional<SubtitleDeliveryMethod>& field) {
    unarchiveNamedCase(coder, key, field, subtitleDeliveryMethod);
}

} // namespace detail

std::shared_ptr<MediaStream> MediaStream::initWithJson(std::string_view json) {
    // Invalid UTF-8 returns null before any parsing.
    if (!isValidUtf8(json))
        return nullptr;
    try {
        return std::make_shared<MediaStream>(json::decode<MediaStream>(json));
    } catch (const json::DecodingError&) {
        return nullptr;
    }
}

MediaStream MediaStream::decode(const json::Decoder& decoder) {
    auto keyed = decoder.keyed();
    // Default construction leaves every field unset, and absent keys keep it that way.
    MediaStream stream;
#define QURO_DECODE_FIELD(access, type, name) detail::decodeField(keyed, #name, stream.name##_);
    QURO_MEDIA_STREAM_FIELDS(QURO_DECODE_FIELD)
#undef QURO_DECODE_FIELD
    return stream;
}

void MediaStream::encode(json::Encoder& encoder) const {
    // Static, so the per-field lambda table is built once for all encodes.
    static const KeyOrderedFields<MediaStream> fields = {
#define QURO_ENCODE_FIELD(access, type, name)                                                                \
    {#name, [](json::KeyedEncoder& keyed, const MediaStream& stream) {                                       \
         detail::encodeField(keyed, #name, stream.name##_);                                                  \
     }},
        QURO_MEDIA_STREAM_FIELDS(QURO_ENCODE_FIELD)
#undef QURO_ENCODE_FIELD
    };
    auto keyed = encoder.keyed();
    fields.encode(keyed, *this);
}

void MediaStream::encodeWithCoder(KeyedArchiver& coder) const {
#define QURO_ARCHIVE_FIELD(access, type, name) detail::archiveField(coder, #name, name##_);
    QURO_MEDIA_STREAM_FIELDS(QURO_ARCHIVE_FIELD)
#undef QURO_ARCHIVE_FIELD
}

std::shared_ptr<MediaStream> MediaStream::initWithCoder(const KeyedUnarchiver& coder) {
    // make_shared cannot reach the private constructor, so the object is created with new inside
    // the class.
    std::shared_ptr<MediaStream> stream(new MediaStream());
#define QURO_UNARCHIVE_FIELD(access, type, name) detail::unarchiveField(coder, #name, stream->name##_);
    QURO_MEDIA_STREAM_FIELDS(QURO_UNARCHIVE_FIELD)
#undef QURO_UNARCHIVE_FIELD
    return stream;
}

bool MediaStream::supportsSecureCoding() { return quro::supportsSecureCoding(CodedClass::MediaStream); }

void MediaStream::setSupportsSecureCoding(bool supports) {
    quro::setSupportsSecureCoding(CodedClass::MediaStream, supports);
}

} // namespace quro
