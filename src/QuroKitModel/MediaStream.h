// One stream of a media source: a video, audio, subtitle or other track.
#pragma once

#include "QuroKitModel/MediaStreamType.h"
#include "QuroKitModel/SecureCoding.h"
#include "QuroKitModel/SubtitleDeliveryMethod.h"
#include "platform/Json.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quro {

class KeyedUnarchiver;

// The fields in coding order: (writable or read-only, type, name). The name is the JSON and
// archive key.
#define QURO_MEDIA_STREAM_FIELDS(FIELD)                                                                                \
    FIELD(ReadOnly, MediaStreamType, Type)                                                                             \
    FIELD(Writable, SubtitleDeliveryMethod, DeliveryMethod)                                                            \
    FIELD(ReadOnly, std::string, Codec)                                                                                \
    FIELD(ReadOnly, std::string, CodecTag)                                                                             \
    FIELD(ReadOnly, std::string, Language)                                                                             \
    FIELD(ReadOnly, std::string, Comment)                                                                              \
    FIELD(ReadOnly, std::string, TimeBase)                                                                             \
    FIELD(ReadOnly, std::string, CodecTimeBase)                                                                        \
    FIELD(ReadOnly, std::string, Title)                                                                                \
    FIELD(ReadOnly, std::string, DisplayTitle)                                                                         \
    FIELD(ReadOnly, std::string, NalLengthSize)                                                                        \
    FIELD(ReadOnly, std::string, ChannelLayout)                                                                        \
    FIELD(ReadOnly, std::string, Profile)                                                                              \
    FIELD(ReadOnly, std::string, AspectRatio)                                                                          \
    FIELD(Writable, std::string, Path)                                                                                 \
    FIELD(ReadOnly, std::string, ExternalId)                                                                           \
    FIELD(ReadOnly, std::string, PixelFormat)                                                                          \
    FIELD(ReadOnly, std::string, DeliveryUrl)                                                                          \
    FIELD(ReadOnly, std::string, Extradata)                                                                            \
    FIELD(ReadOnly, bool, IsInterlaced)                                                                                \
    FIELD(ReadOnly, bool, IsAVC)                                                                                       \
    FIELD(ReadOnly, bool, IsDefault)                                                                                   \
    FIELD(ReadOnly, bool, IsForced)                                                                                    \
    FIELD(ReadOnly, bool, IsExternal)                                                                                  \
    FIELD(ReadOnly, bool, SupportsExternalStream)                                                                      \
    FIELD(ReadOnly, bool, IsAnamorphic)                                                                                \
    FIELD(ReadOnly, std::int64_t, BitDepth)                                                                            \
    FIELD(ReadOnly, std::int64_t, RefFrames)                                                                           \
    FIELD(ReadOnly, std::int64_t, PacketLength)                                                                        \
    FIELD(ReadOnly, std::int64_t, Channels)                                                                            \
    FIELD(ReadOnly, std::int64_t, SampleRate)                                                                          \
    FIELD(ReadOnly, std::int64_t, Height)                                                                              \
    FIELD(ReadOnly, std::int64_t, Width)                                                                               \
    FIELD(ReadOnly, std::int64_t, Index)                                                                               \
    FIELD(ReadOnly, std::int64_t, Score)                                                                               \
    FIELD(ReadOnly, float, AverageFrameRate)                                                                           \
    FIELD(ReadOnly, float, RealFrameRate)                                                                              \
    FIELD(ReadOnly, double, Level)

/// Shared by reference (`std::shared_ptr`). Made only by JSON decoding or archive reading; only
/// `DeliveryMethod` and `Path` change afterwards. Every key is optional in JSON and in archives.
class MediaStream final : public SecureCoding {
public:
    /// A stream from JSON text, or null when it does not decode (nothing is logged).
    static std::shared_ptr<MediaStream> initWithJson(std::string_view json);

    /// The case number of `Type`; 0 ("Unknown") when unset.
    int getStreamType() const { return Type_ ? static_cast<int>(*Type_) : 0; }
    /// The case number of `DeliveryMethod`; 1 ("Embed") when unset.
    int getDeliveryMethod() const {
        return DeliveryMethod_ ? static_cast<int>(*DeliveryMethod_) : static_cast<int>(SubtitleDeliveryMethod::Embed);
    }
    /// True only when set and true.
    bool isInterlaced() const { return IsInterlaced_.value_or(false); }
    bool isExternal() const { return IsExternal_.value_or(false); }
    /// `Index`; 0 when unset.
    std::int64_t index() const { return Index_.value_or(0); }

    // Every field as stored (unset stays unset); setters for the writable ones.
#define QURO_FIELD_ACCESS_ReadOnly(type, name)                                                                         \
    const std::optional<type>& name() const { return name##_; }
#define QURO_FIELD_ACCESS_Writable(type, name)                                                                         \
    QURO_FIELD_ACCESS_ReadOnly(type, name) void set##name(std::optional<type> value) { name##_ = std::move(value); }
#define QURO_FIELD_ACCESS(access, type, name) QURO_FIELD_ACCESS_##access(type, name)
    QURO_MEDIA_STREAM_FIELDS(QURO_FIELD_ACCESS)
#undef QURO_FIELD_ACCESS
#undef QURO_FIELD_ACCESS_Writable
#undef QURO_FIELD_ACCESS_ReadOnly

    /// Each key read when present and not null; a value of another kind, or a `Type` or
    /// `DeliveryMethod` text that is not a name of its enumeration, fails the whole stream.
    static MediaStream decode(const json::Decoder& decoder);
    /// Only the set fields; the enumerations as their names.
    void encode(json::Encoder& encoder) const;

    CodedClass codedClass() const override { return CodedClass::MediaStream; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    /// An enumeration text that is not a name reads as unset.
    static std::shared_ptr<MediaStream> initWithCoder(const KeyedUnarchiver& coder);

    static bool supportsSecureCoding();
    static void setSupportsSecureCoding(bool supports);

private:
    MediaStream() = default;

#define QURO_DECLARE_FIELD(access, type, name) std::optional<type> name##_;
    QURO_MEDIA_STREAM_FIELDS(QURO_DECLARE_FIELD)
#undef QURO_DECLARE_FIELD
};

} // namespace quro
