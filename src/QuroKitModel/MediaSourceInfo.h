// One playable version of a library item: container, path or stream address, capabilities, run
// time and its streams.
#pragma once

#include "QuroKitModel/MediaStream.h"
#include "QuroKitModel/SecureCoding.h"
#include "platform/Json.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quro {

class KeyedUnarchiver;

using MediaStreamList = std::vector<std::shared_ptr<MediaStream>>;

// The fields in coding order: (access, type, name). The name is the JSON and archive key.
// `Streams` is the stream list, required in JSON and never unset; `Hidden` has no accessor of its
// own.
#define QURO_MEDIA_SOURCE_FIELDS(FIELD)                                                                                \
    FIELD(ReadOnly, std::string, Type)                                                                                 \
    FIELD(Streams, MediaStreamList, MediaStreams)                                                                      \
    FIELD(Writable, std::string, Id)                                                                                   \
    FIELD(Writable, std::string, Path)                                                                                 \
    FIELD(ReadOnly, std::string, Container)                                                                            \
    FIELD(ReadOnly, std::string, Name)                                                                                 \
    FIELD(ReadOnly, std::string, ETag)                                                                                 \
    FIELD(ReadOnly, std::string, OpenToken)                                                                            \
    FIELD(ReadOnly, std::string, LiveStreamId)                                                                         \
    FIELD(ReadOnly, std::string, StreamUrl)                                                                            \
    FIELD(ReadOnly, bool, IsRemote)                                                                                    \
    FIELD(ReadOnly, bool, ReadAtNativeFramerate)                                                                       \
    FIELD(ReadOnly, bool, SupportsTranscoding)                                                                         \
    FIELD(ReadOnly, bool, SupportsDirectStream)                                                                        \
    FIELD(ReadOnly, bool, SupportsDirectPlay)                                                                          \
    FIELD(ReadOnly, bool, IsInfiniteStream)                                                                            \
    FIELD(ReadOnly, bool, RequiresOpening)                                                                             \
    FIELD(ReadOnly, bool, RequiresClosing)                                                                             \
    FIELD(Hidden, std::int64_t, RunTimeTicks)                                                                          \
    FIELD(ReadOnly, std::int64_t, BufferMs)                                                                            \
    FIELD(ReadOnly, std::int64_t, DefaultAudioStreamIndex)                                                             \
    FIELD(ReadOnly, std::int64_t, DefaultSubtitleStreamIndex)

/// Shared by reference (`std::shared_ptr`). Only `Id` and `Path` change after construction (and
/// the streams' own writable fields).
class MediaSourceInfo final : public SecureCoding {
public:
    /// A source known only by its id and run time: no streams, every other field unset.
    MediaSourceInfo(std::optional<std::string> id, std::optional<std::int64_t> runTimeTicks);

    /// A source from JSON text, or null when it does not decode; a decoding failure is logged
    /// with the error (never the text, which may carry stream URLs with keys).
    static std::shared_ptr<MediaSourceInfo> initWithJson(std::string_view json);

    /// A new, independent source made by encoding to JSON and decoding again; null when either
    /// fails (a NaN or infinite number cannot be encoded).
    std::shared_ptr<MediaSourceInfo> deepCopy() const;

    /// True only when `IsInfiniteStream` is set and true.
    bool isInfiniteStream() const { return IsInfiniteStream_.value_or(false); }
    /// `RunTimeTicks`; none when unset.
    std::optional<std::int64_t> runTimeTicks() const { return RunTimeTicks_; }

    // Every field as stored (unset stays unset); setters for the writable ones.
#define QURO_FIELD_ACCESS_ReadOnly(type, name)                                                                         \
    const std::optional<type>& name() const { return name##_; }
#define QURO_FIELD_ACCESS_Writable(type, name)                                                                         \
    QURO_FIELD_ACCESS_ReadOnly(type, name) void set##name(std::optional<type> value) { name##_ = std::move(value); }
#define QURO_FIELD_ACCESS_Streams(type, name)                                                                          \
    const type& name() const { return name##_; }
#define QURO_FIELD_ACCESS_Hidden(type, name)
#define QURO_FIELD_ACCESS(access, type, name) QURO_FIELD_ACCESS_##access(type, name)
    QURO_MEDIA_SOURCE_FIELDS(QURO_FIELD_ACCESS)
#undef QURO_FIELD_ACCESS
#undef QURO_FIELD_ACCESS_Hidden
#undef QURO_FIELD_ACCESS_Streams
#undef QURO_FIELD_ACCESS_Writable
#undef QURO_FIELD_ACCESS_ReadOnly

    /// "MediaStreams" is required (missing: keyNotFound, null: valueNotFound) and fails at its first
    /// bad stream; every other key is read when present and not null.
    static MediaSourceInfo decode(const json::Decoder& decoder);
    /// Only the set fields, and "MediaStreams" always (an empty list as []).
    void encode(json::Encoder& encoder) const;

    CodedClass codedClass() const override { return CodedClass::MediaSourceInfo; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    /// A missing stream list, or one that is not an array of streams, reads as empty.
    static std::shared_ptr<MediaSourceInfo> initWithCoder(const KeyedUnarchiver& coder);

    static bool supportsSecureCoding();
    static void setSupportsSecureCoding(bool supports);

private:
#define QURO_DECLARE_FIELD_ReadOnly(type, name) std::optional<type> name##_;
#define QURO_DECLARE_FIELD_Writable(type, name) std::optional<type> name##_;
#define QURO_DECLARE_FIELD_Hidden(type, name) std::optional<type> name##_;
#define QURO_DECLARE_FIELD_Streams(type, name) type name##_;
#define QURO_DECLARE_FIELD(access, type, name) QURO_DECLARE_FIELD_##access(type, name)
    QURO_MEDIA_SOURCE_FIELDS(QURO_DECLARE_FIELD)
#undef QURO_DECLARE_FIELD
#undef QURO_DECLARE_FIELD_Streams
#undef QURO_DECLARE_FIELD_Hidden
#undef QURO_DECLARE_FIELD_Writable
#undef QURO_DECLARE_FIELD_ReadOnly
};

} // namespace quro
