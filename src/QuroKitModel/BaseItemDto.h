// One library item as the server describes it: a video, an episode, a song, an album, a folder,
// a playlist and so on.
//
// The item is a reference object (share it as std::shared_ptr<BaseItemDto>; it is the same item
// only when it is the same object) with one public member per JSON key, named as the key (see
// BaseItemDtoFields.h for the keys, their types and rules). It is either detached (decoded with a
// plain decoder, or made by hand) or belongs to the offline store's context (decoded with a decoder
// that carries one, see ManagedObjectContext.h); `storeLink` tells which.
//
// JSON: an object with the 122 keys; `Id` and `ServerId` required; numbers and booleans read as 0
// or false when missing or null and always written; "ImageTags", "AlbumArtists" and "ArtistItems"
// read as empty when missing or null and always written; every other key optional, written only
// when set. A value of another JSON type under any key (a fraction or an out-of-range number for an
// integer, a number for a boolean, a bad element of a list or nested object) fails the whole item
// with a json::DecodingError whose coding path names the key. Nothing here logs.
#pragma once

#include "QuroKitModel/BaseItemDtoFields.h"
#include "QuroKitModel/FetchRequest.h"
#include "QuroKitModel/ManagedObjectContext.h"
#include "QuroKitModel/MediaSourceInfo.h"
#include "QuroKitModel/MediaStream.h"
#include "QuroKitModel/NameIdPair.h"
#include "QuroKitModel/SharedRecordCoding.h"
#include "QuroKitModel/UserItemDataDto.h"
#include "platform/Json.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quro {

enum class ItemFieldRule { required, scalar, emptyDefault, optional };
enum class ItemFieldStorage { column, archive, NameIdPair, MediaSourceInfo, UserItemDataDto };
/// The member's type: one case per alias of `quro::item_fields`, named alike.
enum class ItemFieldType {
    Text,
    OptionalText,
    Int32,
    Int64,
    Bool,
    Float32,
    Float64,
    OptionalTextList,
    TextMap,
    OptionalTextMap,
    NameIdPairList,
    OptionalMediaSourceList,
    OptionalMediaStreamList,
    OptionalUserData,
};

/// One row of the field list, for code that walks the fields by name (the store's schema, tests).
struct ItemFieldInfo {
    std::string_view key;
    ItemFieldType type;
    ItemFieldRule rule;
    ItemFieldStorage storage;
};

/// Where a stored item lives. Empty for a detached item. Only the store sets it.
struct StoreLink {
    std::weak_ptr<ManagedObjectContext> context;
    /// The store's id of the saved object; none until it has been saved.
    std::optional<std::int64_t> objectId;
};

class BaseItemDto {
public:
    /// Artwork held in memory: the encoded image file (PNG, JPEG, ...).
    using Image = std::vector<std::uint8_t>;

#define QURO_BASE_ITEM_MEMBER(key, type, rule, storage) item_fields::type key{};
    QURO_BASE_ITEM_DTO_FIELDS(QURO_BASE_ITEM_MEMBER)
#undef QURO_BASE_ITEM_MEMBER

    /// The item's artwork, kept in memory for the media helpers; never stored nor coded.
    std::shared_ptr<const Image> image;

    static constexpr std::string_view entityName = "BaseItemDto";
    /// A request for every stored item: no predicate, no limit.
    static FetchRequest<BaseItemDto> fetchRequest() { return {std::string(entityName), std::nullopt, std::nullopt}; }

    /// A detached item with `Id` and `ServerId` empty and every other field at its default.
    BaseItemDto() = default;
    BaseItemDto(const BaseItemDto&) = delete;
    BaseItemDto& operator=(const BaseItemDto&) = delete;

    /// The item's identity.
    const std::string& id() const {
        return Id;
    }

    /// The `ImageTags` entry under "Primary", "Logo", "Art", "Banner" or "Thumb", or none.
    std::optional<std::string> primaryImageTag() const;
    std::optional<std::string> logoImageTag() const;
    std::optional<std::string> artImageTag() const;
    std::optional<std::string> bannerImageTag() const;
    std::optional<std::string> thumbImageTag() const;

    /// `Id` without everything up to and including its first "local:" (case-sensitive, anywhere in
    /// the id); `Id` itself when it holds no "local:".
    std::string serverItemId() const;

    /// `Type`, lower-cased, is "musicartist"; false without a type.
    bool isMusicArtist() const;
    /// `CollectionType`, lower-cased, is "playlists", or else `Type`, lower-cased, is "playlist".
    bool isPlaylist() const;
    /// `Type`, lower-cased, is "musicgenre".
    bool isMusicGenre() const;
    /// `Type`, lower-cased, is "tag".
    bool isTag() const;

    /// For an "audio" or "musicalbum" type (any case) with at least one of `Artists`: the first
    /// artist, " - ", then `Name` (empty when none). Otherwise `Name`, which may be none.
    std::optional<std::string> displayName() const;

    /// Decodes JSON text with a plain decoder into a detached item; none on any failure (the error
    /// is dropped, nothing is logged).
    static std::shared_ptr<BaseItemDto> fromJson(std::string_view json);

    /// Creates an item, takes it into the decoder's context when it carries one, then reads its
    /// fields. Throws json::DecodingError.
    static std::shared_ptr<BaseItemDto> decode(const json::Decoder& decoder);
    /// Writes the item as one JSON object. Throws json::EncodingError (a non-finite number).
    void encode(json::Encoder& encoder) const;

    /// Reads the keys in field order, setting each member at once: on failure the members before
    /// the failing key keep their new values and the later ones are untouched.
    void decodeFields(const json::KeyedDecoder& keyed);
    /// Writes the keys in field order by their rules.
    void encodeFields(json::KeyedEncoder& keyed) const;

    /// Calls `visit(const ItemFieldInfo&, member)` for every field in order, the member as a
    /// reference of its own type, so that code can read or write all fields without naming them.
    template <class Visitor> void visitFields(Visitor&& visit) {
        visitFieldsOf(*this, visit);
    }
    template <class Visitor> void visitFields(Visitor&& visit) const {
        visitFieldsOf(*this, visit);
    }

    static constexpr std::size_t fieldCount = 0
#define QURO_BASE_ITEM_COUNT(key, type, rule, storage) +1
        QURO_BASE_ITEM_DTO_FIELDS(QURO_BASE_ITEM_COUNT)
#undef QURO_BASE_ITEM_COUNT
        ;
    /// The field list in order.
    static const std::array<ItemFieldInfo, fieldCount>& fields();
    /// The store attribute of a key: the key with its first letter lowered ("Id" gives "id").
    static std::string attributeName(std::string_view key);
    /// The registered transformer name of a storage: "NSSecureUnarchiveFromData" (the default
    /// transformer) for `archive`; empty for plain columns.
    static std::string_view transformerName(ItemFieldStorage storage);

    const StoreLink& storeLink() const {
        return storeLink_;
    }
    void setStoreLink(StoreLink link) {
        storeLink_ = std::move(link);
    }
    /// True when the item belongs to no live store context.
    bool isDetached() const {
        return storeLink_.context.expired();
    }

private:
    template <class Item, class Visitor> static void visitFieldsOf(Item& item, Visitor& visit) {
        const auto& info = fields();
        std::size_t index = 0;
#define QURO_BASE_ITEM_VISIT(key, type, rule, storage) visit(info[index++], item.key);
        QURO_BASE_ITEM_DTO_FIELDS(QURO_BASE_ITEM_VISIT)
#undef QURO_BASE_ITEM_VISIT
    }

    StoreLink storeLink_;
};

namespace json {

/// Items are coded as shared objects; encoding a null item fails with EncodingError.
template <> struct Coder<std::shared_ptr<BaseItemDto>> {
    static std::shared_ptr<BaseItemDto> decode(const Decoder& decoder) {
        return BaseItemDto::decode(decoder);
    }
    static void encode(Encoder& encoder, const std::shared_ptr<BaseItemDto>& item);
};

} // namespace json
} // namespace quro
