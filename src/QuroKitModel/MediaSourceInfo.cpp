/*
 * Codes MediaSourceInfo to and from JSON and keyed archives by expanding QURO_MEDIA_SOURCE_FIELDS
 * once per direction, so each field is read and written under its own name as key, in list order.
 * Only the stream list needs its own overloads here, because it is a plain vector rather than an
 * optional. The JSON entry points check UTF-8 first and turn decoding errors into null. deepCopy
 * round-trips through JSON, so it carries exactly what JSON encoding carries.
 */
#include "QuroKitModel/MediaSourceInfo.h"

#include "QuroKitModel/KeyOrderedFields.h"
#include "QuroKitModel/RecordFieldCoding.h"
#include "QuroKitModel/Utf8.h"
#include "platform/Log.h"

namespace quro {

namespace detail {

// The list is decoded without a presence check, so a missing or null key throws and fails the
// whole source.
void decodeField(const json::KeyedDecoder& keyed, std::string_view key, MediaStreamList& streams) {
    streams = keyed.decode<MediaStreamList>(key);
}

// Writes the key even when the list is empty, so it always appears, as [].
void encodeField(json::KeyedEncoder& keyed, std::string_view key, const MediaStreamList& streams) {
    keyed.encode(key, streams);
}

// Wraps the list as an array graph so the archive holds one array object whose elements are
// archived streams.
void archiveField(KeyedArchiver& coder, std::string_view key, const MediaStreamList& streams) {
    coder.encodeObject(key, ObjectGraph::array(streams));
}

void unarchiveField(const KeyedUnarchiver& coder, std::string_view key, MediaStreamList& streams) {
    // The classes accepted under this key: the array and the streams inside it.
    static constexpr CodedClass kAllowed[] = {CodedClass::NSArray, CodedClass::MediaStream};
    auto graph = coder.decodeObject(key, kAllowed);
    // A missing object, or a graph that is not an array of streams, leaves list empty, so streams
    // is replaced by an empty list rather than keeping old content.
    auto list = graph ? graph->arrayOf<MediaStream>() : std::nullopt;
    streams = list ? std::move(*list) : MediaStreamList();
}

} // namespace detail

// Streams start empty and every field except Id and RunTimeTicks starts unset.
MediaSourceInfo::MediaSourceInfo(std::optional<std::string> id, std::optional<std::int64_t> runTimeTicks)
    : Id_(std::move(id))
    , RunTimeTicks_(runTimeTicks) {}

std::shared_ptr<MediaSourceInfo> MediaSourceInfo::initWithJson(std::string_view json) {
    // Invalid UTF-8 returns null before any parsing, without logging.
    if (!isValidUtf8(json))
        return nullptr;
    try {
        return std::make_shared<MediaSourceInfo>(json::decode<MediaSourceInfo>(json));
    } catch (const json::DecodingError& error) {
        // Only the error text goes to the log; the JSON itself is never logged.
        log("Error deserializing MediaSourceInfo " + std::string(error.what()), "MediaSourceInfo");
        return nullptr;
    }
}

std::shared_ptr<MediaSourceInfo> MediaSourceInfo::deepCopy() const {
    try {
        // Decoding builds new MediaStream objects, so the copy shares no stream with the original.
        return std::make_shared<MediaSourceInfo>(json::decode<MediaSourceInfo>(json::encode(*this)));
    } catch (const json::EncodingError&) {
        return nullptr;
    } catch (const json::DecodingError&) {
        return nullptr;
    }
}

MediaSourceInfo MediaSourceInfo::decode(const json::Decoder& decoder) {
    auto keyed = decoder.keyed();
    // Starting from the unset source means an absent key leaves its field unset.
    MediaSourceInfo source(std::nullopt, std::nullopt);
// #name gives the key and name##_ the member; for example, Container reads key "Container" into
// Container_.
#define QURO_DECODE_FIELD(access, type, name) detail::decodeField(keyed, #name, source.name##_);
    QURO_MEDIA_SOURCE_FIELDS(QURO_DECODE_FIELD)
#undef QURO_DECODE_FIELD
    return source;
}

void MediaSourceInfo::encode(json::Encoder& encoder) const {
    // Static, so the table of per-field lambdas is built once and reused by every encode.
    static const KeyOrderedFields<MediaSourceInfo> fields = {
#define QURO_ENCODE_FIELD(access, type, name)                                                                \
    {#name, [](json::KeyedEncoder& keyed, const MediaSourceInfo& source) {                                   \
         detail::encodeField(keyed, #name, source.name##_);                                                  \
     }},
        QURO_MEDIA_SOURCE_FIELDS(QURO_ENCODE_FIELD)
#undef QURO_ENCODE_FIELD
    };
    auto keyed = encoder.keyed();
    fields.encode(keyed, *this);
}

void MediaSourceInfo::encodeWithCoder(KeyedArchiver& coder) const {
#define QURO_ARCHIVE_FIELD(access, type, name) detail::archiveField(coder, #name, name##_);
    QURO_MEDIA_SOURCE_FIELDS(QURO_ARCHIVE_FIELD)
#undef QURO_ARCHIVE_FIELD
}

std::shared_ptr<MediaSourceInfo> MediaSourceInfo::initWithCoder(const KeyedUnarchiver& coder) {
    // Each field is then read by its name, overwriting the initial empty or unset value.
    auto source = std::make_shared<MediaSourceInfo>(std::nullopt, std::nullopt);
#define QURO_UNARCHIVE_FIELD(access, type, name) detail::unarchiveField(coder, #name, source->name##_);
    QURO_MEDIA_SOURCE_FIELDS(QURO_UNARCHIVE_FIELD)
#undef QURO_UNARCHIVE_FIELD
    return source;
}

// Secure-coding support is stored per coded class, here under MediaSourceInfo.
bool MediaSourceInfo::supportsSecureCoding() { return quro::supportsSecureCoding(CodedClass::MediaSourceInfo); }

void MediaSourceInfo::setSupportsSecureCoding(bool supports) {
    quro::setSupportsSecureCoding(CodedClass::MediaSourceInfo, supports);
}

} // namespace quro
