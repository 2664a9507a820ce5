/*
 * Implements the library item. It provides image-tag lookups, type checks, JSON coding and the
 * per-field metadata table. Decoding, encoding, the info table and the visitor each expand the one
 * `QURO_BASE_ITEM_DTO_FIELDS` list, so they all see the fields in the same order. How each field
 * is read or written is chosen at compile time from its rule.
 */
#include "QuroKitModel/BaseItemDto.h"

#include "QuroKitModel/DefaultValueTransformer.h"
#include "QuroKitModel/KeyOrderedFields.h"

#include <algorithm>
#include <cctype>

namespace quro {

namespace {

// Tells `std::optional` members apart from the others, so the optional rule can decode the
// contained type.
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

// Required fields use `decode`, which throws when the key is missing. Optional `std::optional`
// fields take `decodeIfPresent` of the inner type directly. Every other case falls back to `T{}`:
// for example, a missing "CanDelete" gives false, and a missing "UserData" (a `shared_ptr`) gives
// null.
template <ItemFieldRule rule, class T>
void decodeField(const json::KeyedDecoder& keyed, std::string_view key, T& field) {
    if constexpr (rule == ItemFieldRule::required) {
        field = keyed.decode<T>(key);
    } else if constexpr (rule == ItemFieldRule::optional && IsOptional<T>::value) {
        field = keyed.decodeIfPresent<typename T::value_type>(key);
    } else {
        // Scalars, empty defaults and nullable references: missing or null gives the default.
        field = keyed.decodeIfPresent<T>(key).value_or(T{});
    }
}

// An optional field is skipped when it is falsy, meaning an empty optional or a null pointer. A
// present optional writes its contained value. All other rules always write the field.
template <ItemFieldRule rule, class T>
void encodeField(json::KeyedEncoder& keyed, std::string_view key, const T& field) {
    if constexpr (rule == ItemFieldRule::optional) {
        if (!field)
            return;
        if constexpr (IsOptional<T>::value)
            keyed.encode(key, *field);
        else
            keyed.encode(key, field);
    } else {
        keyed.encode(key, field);
    }
}

// Each byte goes through `unsigned char`, so negative `char` values never reach `tolower`.
std::string lowered(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Gives false when the text is none; for example, "MusicArtist" equals "musicartist".
bool loweredEquals(const std::optional<std::string>& text, std::string_view expected) {
    return text && lowered(*text) == expected;
}

// Returns a copy of the tag, or none when the key is absent.
std::optional<std::string> entry(const std::map<std::string, std::string>& tags, const std::string& key) {
    auto found = tags.find(key);
    if (found == tags.end())
        return std::nullopt;
    return found->second;
}

} // namespace

std::optional<std::string> BaseItemDto::primaryImageTag() const {
    return entry(ImageTags, "Primary");
}
std::optional<std::string> BaseItemDto::logoImageTag() const {
    return entry(ImageTags, "Logo");
}
std::optional<std::string> BaseItemDto::artImageTag() const {
    return entry(ImageTags, "Art");
}
std::optional<std::string> BaseItemDto::bannerImageTag() const {
    return entry(ImageTags, "Banner");
}
std::optional<std::string> BaseItemDto::thumbImageTag() const {
    return entry(ImageTags, "Thumb");
}

// Everything up to and including the first "local:" is dropped: "local:abc" and "x-local:abc" both
// give "abc".
std::string BaseItemDto::serverItemId() const {
    static constexpr std::string_view mark = "local:";
    auto found = Id.find(mark);
    if (found == std::string::npos)
        return Id;
    return Id.substr(found + mark.size());
}

bool BaseItemDto::isMusicArtist() const {
    return loweredEquals(Type, "musicartist");
}

bool BaseItemDto::isPlaylist() const {
    return loweredEquals(CollectionType, "playlists") || loweredEquals(Type, "playlist");
}

bool BaseItemDto::isMusicGenre() const {
    return loweredEquals(Type, "musicgenre");
}

bool BaseItemDto::isTag() const {
    return loweredEquals(Type, "tag");
}

// For example, Type "Audio", Artists ["A", "B"] and no Name give "A - ". With an empty Artists
// list, Name is returned.
std::optional<std::string> BaseItemDto::displayName() const {
    bool byArtist = loweredEquals(Type, "audio") || loweredEquals(Type, "musicalbum");
    if (byArtist && Artists && !Artists->empty())
        return Artists->front() + " - " + Name.value_or("");
    return Name;
}

std::shared_ptr<BaseItemDto> BaseItemDto::fromJson(std::string_view json) {
    try {
        return json::decode<std::shared_ptr<BaseItemDto>>(json);
    } catch (const std::exception&) {
        // Every failure gives none, as callers expect of this entry point.
        return nullptr;
    }
}

// `any_cast` to a pointer returns null on a type mismatch, so a userInfo entry of another type is
// ignored and the item stays detached. The item joins the context before its fields are read. If
// reading throws, the context is told through `decodingFailed` and the exception is rethrown.
std::shared_ptr<BaseItemDto> BaseItemDto::decode(const json::Decoder& decoder) {
    std::shared_ptr<ManagedObjectContext> context;
    const auto& userInfo = decoder.options().userInfo;
    if (auto found = userInfo.find(CodingUserInfoKey::managedObjectContext); found != userInfo.end()) {
        if (auto carried = std::any_cast<std::shared_ptr<ManagedObjectContext>>(&found->second))
            context = *carried;
    }
    auto item = std::make_shared<BaseItemDto>();
    if (context) {
        item->storeLink_.context = context;
        context->insert(item);
    }
    try {
        item->decodeFields(decoder.keyed());
    } catch (...) {
        if (context)
            context->decodingFailed(item);
        throw;
    }
    return item;
}

void BaseItemDto::encode(json::Encoder& encoder) const {
    auto keyed = encoder.keyed();
    encodeFields(keyed);
}

// Expands to one `decodeField` call per row, in list order.
void BaseItemDto::decodeFields(const json::KeyedDecoder& keyed) {
#define QURO_BASE_ITEM_DECODE(key, type, rule, storage) decodeField<ItemFieldRule::rule>(keyed, #key, key);
    QURO_BASE_ITEM_DTO_FIELDS(QURO_BASE_ITEM_DECODE)
#undef QURO_BASE_ITEM_DECODE
}

void BaseItemDto::encodeFields(json::KeyedEncoder& keyed) const {
    // The table of per-field encoders is built on the first call and reused afterwards. Each entry
    // pairs a key with a lambda that encodes that member by its rule.
    static const KeyOrderedFields<BaseItemDto> fields = {
#define QURO_BASE_ITEM_ENCODE(key, type, rule, storage)                                                      \
    {#key, [](json::KeyedEncoder& keyed, const BaseItemDto& item) {                                          \
         encodeField<ItemFieldRule::rule>(keyed, #key, item.key);                                            \
     }},
        QURO_BASE_ITEM_DTO_FIELDS(QURO_BASE_ITEM_ENCODE)
#undef QURO_BASE_ITEM_ENCODE
    };
    fields.encode(keyed, *this);
}

// Rows come from the same field list, so `table[i]` describes the member that `visitFieldsOf`
// passes at position `i`.
const std::array<ItemFieldInfo, BaseItemDto::fieldCount>& BaseItemDto::fields() {
    static const std::array<ItemFieldInfo, fieldCount> table = {{
#define QURO_BASE_ITEM_INFO(key, type, rule, storage)                                                        \
    {#key, ItemFieldType::type, ItemFieldRule::rule, ItemFieldStorage::storage},
        QURO_BASE_ITEM_DTO_FIELDS(QURO_BASE_ITEM_INFO)
#undef QURO_BASE_ITEM_INFO
    }};
    return table;
}

// An empty key stays empty; only the first byte is lowered.
std::string BaseItemDto::attributeName(std::string_view key) {
    std::string name(key);
    if (!name.empty())
        name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return name;
}

// `column` falls through to an empty view, since plain columns need no transformer.
std::string_view BaseItemDto::transformerName(ItemFieldStorage storage) {
    switch (storage) {
    case ItemFieldStorage::NameIdPair:
        return "NameIdPair";
    case ItemFieldStorage::MediaSourceInfo:
        return "MediaSourceInfo";
    case ItemFieldStorage::UserItemDataDto:
        return "UserItemDataDto";
    case ItemFieldStorage::archive:
        return DefaultValueTransformer::transformerName();
    case ItemFieldStorage::column:
        break;
    }
    return {};
}

// A null item throws before anything is written.
void json::Coder<std::shared_ptr<BaseItemDto>>::encode(Encoder& encoder,
                                                       const std::shared_ptr<BaseItemDto>& item) {
    if (!item)
        throw EncodingError("unable to encode a missing library item");
    item->encode(encoder);
}

} // namespace quro
