// The fields of a library item, in the order in which they are decoded and encoded.
//
// One row per JSON key: FIELD(key, type, rule, storage). Every use of the fields (the members of
// `BaseItemDto`, its JSON decoding and encoding, the offline store's columns) expands this one
// list, so a field is named in one place only.
//  - key: the JSON key and the member's name; the store attribute is the key with its first letter
//    lowered (`attributeName`).
//  - type: one of the aliases in `quro::item_fields` below.
//  - rule: what a missing key or null gives and when the key is written:
//      required      missing or null fails the item; always written ("" when unset)
//      scalar        missing or null gives 0 or false; always written
//      emptyDefault  missing or null gives an empty list or object; always written
//      optional      missing or null gives none; written only when set, never as null
//  - storage: how the store keeps the value: `column` (a plain text or number column), `archive`
//    (an archived blob by the default transformer, "NSSecureUnarchiveFromData") or the registered
//    name of the transformer that archives the nested objects ("NameIdPair", "MediaSourceInfo",
//    "UserItemDataDto").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quro {

// Only declared here, because the field aliases name it solely through `shared_ptr`. It is the
// element type of `NameIdPairList`, used by AlbumArtists and ArtistItems. Code that reads these
// objects must see the full class, as BaseItemDto.h does by including its header.
class NameIdPair;
// Named only through `shared_ptr` in `OptionalUserData`, where a null pointer stands for a missing
// "UserData". The complete type is needed only where the object itself is used.
class UserItemDataDto;
// Element type of `OptionalMediaSourceList`, the type of MediaSources. A declaration is enough
// because the list holds `shared_ptr`s.
class MediaSourceInfo;
// Element type of `OptionalMediaStreamList`, the type of MediaStreams, likewise held through
// `shared_ptr`s, so no definition is needed here.
class MediaStream;

namespace item_fields {

using Text = std::string;
using OptionalText = std::optional<std::string>;
using Int32 = std::int32_t;
using Int64 = std::int64_t;
using Bool = bool;
using Float32 = float;
using Float64 = double;
using OptionalTextList = std::optional<std::vector<std::string>>;
using TextMap = std::map<std::string, std::string>;
using OptionalTextMap = std::optional<std::map<std::string, std::string>>;
using NameIdPairList = std::vector<std::shared_ptr<NameIdPair>>;
using OptionalMediaSourceList = std::optional<std::vector<std::shared_ptr<MediaSourceInfo>>>;
using OptionalMediaStreamList = std::optional<std::vector<std::shared_ptr<MediaStream>>>;
/// Null is none.
using OptionalUserData = std::shared_ptr<UserItemDataDto>;

} // namespace item_fields

// clang-format off
#define QURO_BASE_ITEM_DTO_FIELDS(FIELD) \
    FIELD(MediaSources,                  OptionalMediaSourceList,  optional,      MediaSourceInfo) \
    FIELD(UserData,                      OptionalUserData,         optional,      UserItemDataDto) \
    FIELD(MediaStreams,                  OptionalMediaStreamList,  optional,      MediaSourceInfo) \
    FIELD(ImageTags,                     TextMap,                  emptyDefault,  archive) \
    FIELD(AlbumArtists,                  NameIdPairList,           emptyDefault,  NameIdPair) \
    FIELD(ArtistItems,                   NameIdPairList,           emptyDefault,  NameIdPair) \
    FIELD(Name,                          OptionalText,             optional,      column) \
    FIELD(OriginalTitle,                 OptionalText,             optional,      column) \
    FIELD(ServerId,                      Text,                     required,      column) \
    FIELD(Id,                            Text,                     required,      column) \
    FIELD(Etag,                          OptionalText,             optional,      column) \
    FIELD(PlaylistItemId,                OptionalText,             optional,      column) \
    FIELD(DateCreated,                   OptionalText,             optional,      column) \
    FIELD(ExtraType,                     OptionalText,             optional,      column) \
    FIELD(AirsBeforeSeasonNumber,        Int32,                    scalar,        column) \
    FIELD(AirsAfterSeasonNumber,         Int32,                    scalar,        column) \
    FIELD(AirsBeforeEpisodeNumber,       Int32,                    scalar,        column) \
    FIELD(DisplaySpecialsWithSeasons,    Bool,                     scalar,        column) \
    FIELD(CanDelete,                     Bool,                     scalar,        column) \
    FIELD(CanDownload,                   Bool,                     scalar,        column) \
    FIELD(SupportsResume,                Bool,                     scalar,        column) \
    FIELD(PresentationUniqueKey,         OptionalText,             optional,      column) \
    FIELD(PreferredMetadataLanguage,     OptionalText,             optional,      column) \
    FIELD(PreferredMetadataCountryCode,  OptionalText,             optional,      column) \
    FIELD(SupportsSync,                  Bool,                     scalar,        column) \
    FIELD(Container,                     OptionalText,             optional,      column) \
    FIELD(SortName,                      OptionalText,             optional,      column) \
    FIELD(ForcedSortName,                OptionalText,             optional,      column) \
    FIELD(PremiereDate,                  OptionalText,             optional,      column) \
    FIELD(CriticRating,                  Float32,                  scalar,        column) \
    FIELD(GameSystemId,                  Int64,                    scalar,        column) \
    FIELD(GameSystem,                    OptionalText,             optional,      column) \
    FIELD(ProductionLocations,           OptionalTextList,         optional,      archive) \
    FIELD(Path,                          OptionalText,             optional,      column) \
    FIELD(OfficialRating,                OptionalText,             optional,      column) \
    FIELD(CustomRating,                  OptionalText,             optional,      column) \
    FIELD(ChannelId,                     OptionalText,             optional,      column) \
    FIELD(ChannelName,                   OptionalText,             optional,      column) \
    FIELD(Overview,                      OptionalText,             optional,      column) \
    FIELD(Taglines,                      OptionalTextList,         optional,      archive) \
    FIELD(Genres,                        OptionalTextList,         optional,      archive) \
    FIELD(CommunityRating,               Float32,                  scalar,        column) \
    FIELD(RunTimeTicks,                  Int64,                    scalar,        column) \
    FIELD(ProductionYear,                Int32,                    scalar,        column) \
    FIELD(Number,                        OptionalText,             optional,      column) \
    FIELD(ChannelNumber,                 OptionalText,             optional,      column) \
    FIELD(IndexNumber,                   Int32,                    scalar,        column) \
    FIELD(IndexNumberEnd,                Int32,                    scalar,        column) \
    FIELD(ParentIndexNumber,             Int32,                    scalar,        column) \
    FIELD(ProviderIds,                   OptionalTextMap,          optional,      archive) \
    FIELD(IsFolder,                      Bool,                     scalar,        column) \
    FIELD(ParentId,                      OptionalText,             optional,      column) \
    FIELD(Type,                          OptionalText,             optional,      column) \
    FIELD(ParentLogoItemId,              OptionalText,             optional,      column) \
    FIELD(ParentBackdropItemId,          OptionalText,             optional,      column) \
    FIELD(ParentBackdropImageTags,       OptionalTextList,         optional,      archive) \
    FIELD(LocalTrailerCount,             Int32,                    scalar,        column) \
    FIELD(RecursiveItemCount,            Int32,                    scalar,        column) \
    FIELD(ChildCount,                    Int32,                    scalar,        column) \
    FIELD(SeriesName,                    OptionalText,             optional,      column) \
    FIELD(SeriesId,                      OptionalText,             optional,      column) \
    FIELD(SeasonId,                      OptionalText,             optional,      column) \
    FIELD(SpecialFeatureCount,           Int32,                    scalar,        column) \
    FIELD(DisplayPreferencesId,          OptionalText,             optional,      column) \
    FIELD(Status,                        OptionalText,             optional,      column) \
    FIELD(AirTime,                       OptionalText,             optional,      column) \
    FIELD(AirDays,                       OptionalTextList,         optional,      archive) \
    FIELD(Tags,                          OptionalTextList,         optional,      archive) \
    FIELD(PrimaryImageAspectRatio,       Float64,                  scalar,        column) \
    FIELD(Artists,                       OptionalTextList,         optional,      archive) \
    FIELD(Album,                         OptionalText,             optional,      column) \
    FIELD(CollectionType,                OptionalText,             optional,      column) \
    FIELD(DisplayOrder,                  OptionalText,             optional,      column) \
    FIELD(AlbumId,                       OptionalText,             optional,      column) \
    FIELD(AlbumPrimaryImageTag,          OptionalText,             optional,      column) \
    FIELD(SeriesPrimaryImageTag,         OptionalText,             optional,      column) \
    FIELD(AlbumArtist,                   OptionalText,             optional,      column) \
    FIELD(SeasonName,                    OptionalText,             optional,      column) \
    FIELD(PartCount,                     Int32,                    scalar,        column) \
    FIELD(BackdropImageTags,             OptionalTextList,         optional,      archive) \
    FIELD(ParentLogoImageTag,            OptionalText,             optional,      column) \
    FIELD(SeriesStudio,                  OptionalText,             optional,      column) \
    FIELD(ParentThumbItemId,             OptionalText,             optional,      column) \
    FIELD(ParentThumbImageTag,           OptionalText,             optional,      column) \
    FIELD(ParentPrimaryImageItemId,      OptionalText,             optional,      column) \
    FIELD(ParentPrimaryImageTag,         OptionalText,             optional,      column) \
    FIELD(MediaType,                     OptionalText,             optional,      column) \
    FIELD(EndDate,                       OptionalText,             optional,      column) \
    FIELD(LockData,                      Bool,                     scalar,        column) \
    FIELD(Width,                         Int32,                    scalar,        column) \
    FIELD(Height,                        Int32,                    scalar,        column) \
    FIELD(CameraMake,                    OptionalText,             optional,      column) \
    FIELD(CameraModel,                   OptionalText,             optional,      column) \
    FIELD(Software,                      OptionalText,             optional,      column) \
    FIELD(ExposureTime,                  Float64,                  scalar,        column) \
    FIELD(FocalLength,                   Float64,                  scalar,        column) \
    FIELD(Aperture,                      Float64,                  scalar,        column) \
    FIELD(ShutterSpeed,                  Float64,                  scalar,        column) \
    FIELD(Latitude,                      Float64,                  scalar,        column) \
    FIELD(Altitude,                      Float64,                  scalar,        column) \
    FIELD(IsoSpeedRating,                Int32,                    scalar,        column) \
    FIELD(SeriesTimerId,                 OptionalText,             optional,      column) \
    FIELD(ChannelPrimaryImageTag,        OptionalText,             optional,      column) \
    FIELD(StartDate,                     OptionalText,             optional,      column) \
    FIELD(CompletionPercentage,          Float64,                  scalar,        column) \
    FIELD(IsRepeat,                      Bool,                     scalar,        column) \
    FIELD(IsNew,                         Bool,                     scalar,        column) \
    FIELD(EpisodeTitle,                  OptionalText,             optional,      column) \
    FIELD(IsMovie,                       Bool,                     scalar,        column) \
    FIELD(IsSports,                      Bool,                     scalar,        column) \
    FIELD(IsSeries,                      Bool,                     scalar,        column) \
    FIELD(IsLive,                        Bool,                     scalar,        column) \
    FIELD(IsNews,                        Bool,                     scalar,        column) \
    FIELD(IsKids,                        Bool,                     scalar,        column) \
    FIELD(IsPremiere,                    Bool,                     scalar,        column) \
    FIELD(TimerId,                       OptionalText,             optional,      column) \
    FIELD(MovieCount,                    Int32,                    scalar,        column) \
    FIELD(SeriesCount,                   Int32,                    scalar,        column) \
    FIELD(AlbumCount,                    Int32,                    scalar,        column) \
    FIELD(SongCount,                     Int32,                    scalar,        column) \
    FIELD(MusicVideoCount,               Int32,                    scalar,        column) \
    FIELD(Subviews,                      OptionalTextList,         optional,      archive)

// clang-format on

} // namespace quro
