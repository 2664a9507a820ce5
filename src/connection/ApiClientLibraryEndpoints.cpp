// The library endpoints of `ApiClient`: views, items, artists, genres, favourites, image and audio
// URLs and the streaming bitrate.
#include "connection/ApiClient.h"

#include "connection/ConnectionManager.h"
#include "platform/Log.h"
#include "platform/NoDestructor.h"
#include "platform/UrlComponents.h"

#include <cmath>

namespace quro {

namespace {

// Builds the library requests of `ApiClient` and the URLs it hands out without a request. Each
// method makes a path, often under "Users/<id>", and passes it to `request`, which asks `getUrl`
// for the full URL and sends a 60-second request through `getResponse`. Small adapters reshape the
// completion for callers that want the whole response, only the items, or the items with their
// total count. The streaming bitrate uses the endpoint info cached under `mutex_` or fetches it.
// It then picks a fixed in-network rate, a fallback, or a rate from a bandwidth estimate. That
// estimate comes from a process-wide provider when one is set, or else from the
// `ConnectionManager`.
constexpr std::string_view kCategory = "ApiClient";
constexpr std::chrono::seconds kRequestTimeout{60};

using Items = std::vector<std::shared_ptr<BaseItemDto>>;

// Every id is percent-encoded as one path segment before it is joined into a path.
std::string segment(std::string_view text) { return platform::UrlComponents::percentEncodePathSegment(text); }

/// The user data reply as a shared record (the record itself cannot be copied).
struct UserDataReply {
    std::shared_ptr<UserItemDataDto> userData;
    // Decodes the reply body into a new record held by a `shared_ptr`, which `favoriteItem` passes
    // to its caller as it is.
    static UserDataReply decode(const json::Decoder& decoder) {
        return {std::make_shared<UserItemDataDto>(UserItemDataDto::decode(decoder))};
    }
};

/// Logs "Error: <name> invalid url" and returns that text.
MessageError invalidUrl(std::string_view logName) {
    // `getMaxStreamingBitrate` calls this only for its log line and discards the returned error.
    MessageError error("Error: " + std::string(logName) + " invalid url");
    log(error.errorDescription(), kCategory);
    return error;
}

/// The common road of every library request: the URL on the client's address (none for `path`
/// means a user id was missing, so no URL is asked for), a 60-second request, `getResponse`.
template <class T>
void request(ApiClient& client, std::string_view logName, const std::optional<std::string>& path, const ApiClient::Query& query,
             json::DecodingOptions decoder, ApiClient::ResponseCompletion<T> completion, const char* method = "GET",
             bool acceptsJson = false) {
    // A missing path leaves `url` empty, so the completion runs at once on the caller's thread
    // with the invalid-url error, and no request is made.
    std::optional<std::string> url;
    if (path)
        url = client.getUrl(*path, query);
    if (!url) {
        completion(std::nullopt, invalidUrl(logName));
        return;
    }
    platform::HttpRequest httpRequest(*url);
    httpRequest.method = method;
    httpRequest.timeoutInterval = kRequestTimeout;
    // Only `favoriteItem` asks for a JSON reply this way; every other library request leaves the
    // header unset.
    if (acceptsJson)
        httpRequest.setValue("application/json", "Accept");
    client.getResponse<T>(std::move(httpRequest), std::move(decoder), nullptr, std::move(completion));
}

// Turns a one-argument items completion into the two-argument form `request` needs. The error is
// discarded, so a failed request reaches the caller only as `nullopt`.
ApiClient::ResponseCompletion<GetItemsResponse> dropError(ApiClient::ItemsResponseCompletion completion) {
    return [completion = std::move(completion)](std::optional<GetItemsResponse> response, std::optional<MessageError>) {
        completion(std::move(response));
    };
}

ApiClient::ItemsResponseCompletion itemsOnly(ApiClient::ItemListCompletion completion) {
    return [completion = std::move(completion)](std::optional<GetItemsResponse> response) {
        completion(response ? std::optional(std::move(response->Items)) : std::nullopt);
    };
}

// On failure the caller gets `nullopt` and a count of 0. A success passes `Items` and
// `TotalRecordCount` as decoded, so an empty list still arrives as a value.
ApiClient::ItemsResponseCompletion counted(ApiClient::CountedItemsCompletion completion) {
    return [completion = std::move(completion)](std::optional<GetItemsResponse> response) {
        if (response)
            completion(std::move(response->Items), response->TotalRecordCount);
        else
            completion(std::nullopt, 0);
    };
}

/// "Users/<user><rest>", the user being the given one or else the record's; none without either.
std::optional<std::string> userPath(const std::optional<std::string>& given, const std::optional<std::string>& record,
                                    std::string_view rest) {
    // A given user id wins over the client's own. For example, given none and a record of "u1"
    // with rest "/Views" gives "Users/u1/Views". With neither, the result is none, and `request`
    // reports an invalid url.
    const auto& user = given ? given : record;
    if (!user)
        return std::nullopt;
    return "Users/" + segment(*user) + std::string(rest);
}

// One mutex and one provider are shared by every client in the process. `NoDestructor` keeps the
// provider from being destroyed at exit.
std::mutex& bandwidthMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<double()>& bandwidthProvider() {
    static platform::NoDestructor<std::function<double()>> provider;
    return *provider;
}

} // namespace

std::optional<std::string> ApiClient::getImageUrl(const std::string& itemId, const ImageOptions& options, Query query) {
    // The options add their query items to this call's copy of `query`, so the caller's query is
    // left unchanged.
    options.addQueryItems(query);
    return getUrl("Items/" + segment(itemId) + "/Images/" + options.imagePath(), query);
}

void ApiClient::getUserViews(const std::optional<std::string>& userId, const Query& query, ItemsResponseCompletion completion) {
    request<GetItemsResponse>(*this, "getUserViews", userPath(userId, this->userId(), "/Views"), query, {},
                              dropError(std::move(completion)));
}

void ApiClient::getUserViews(const std::optional<std::string>& userId, const Query& query, ItemListCompletion completion) {
    getUserViews(userId, query, itemsOnly(std::move(completion)));
}

// A given user id gives "Users/<user>/Items/<id>", and no user id gives "Items/<id>". Unlike
// `getUserViews`, the client's own user id is not used as a fallback here. On failure the
// completion gets `nullptr` together with the error.
void ApiClient::getItem(const std::optional<std::string>& userId, const std::string& itemId, json::DecodingOptions decoder,
                        ItemErrorCompletion completion) {
    std::string path = "Items/" + segment(itemId);
    if (userId)
        path = "Users/" + segment(*userId) + "/" + path;
    request<std::shared_ptr<BaseItemDto>>(
        *this, "getItem", path, {}, std::move(decoder),
        [completion = std::move(completion)](std::optional<std::shared_ptr<BaseItemDto>> item, std::optional<MessageError> error) {
            completion(item ? *item : nullptr, std::move(error));
        });
}

void ApiClient::getItem(const std::optional<std::string>& userId, const std::string& itemId, json::DecodingOptions decoder,
                        ItemCompletion completion) {
    getItem(userId, itemId, std::move(decoder),
            [completion = std::move(completion)](std::shared_ptr<BaseItemDto> item, std::optional<MessageError>) {
                completion(std::move(item));
            });
}

void ApiClient::getItems(const std::optional<std::string>& userId, const Query& query, ItemsResponseCompletion completion) {
    getItems(userId, query, dropError(std::move(completion)));
}

void ApiClient::getItems(const std::optional<std::string>& userId, const Query& query, CountedItemsCompletion completion) {
    getItems(userId, query, counted(std::move(completion)));
}

void ApiClient::getItems(const std::optional<std::string>& userId, const Query& query,
                         ResponseCompletion<GetItemsResponse> completion) {
    // As in `getItem`, the client's user id is not used as a fallback. With no user id the path is
    // the plain "Items".
    const std::string path = userId ? "Users/" + segment(*userId) + "/Items" : "Items";
    request<GetItemsResponse>(*this, "getItems", path, query, {}, std::move(completion));
}

void ApiClient::getLatestItems(const std::optional<std::string>& userId, const Query& query, ItemListCompletion completion) {
    request<Items>(*this, "getLatestItems", userPath(userId, this->userId(), "/Items/Latest"), query, {},
                   [completion = std::move(completion)](std::optional<Items> items, std::optional<MessageError>) {
                       completion(std::move(items));
                   });
}

void ApiClient::getArtistItems(const Query& query, ItemsResponseCompletion completion) {
    getArtistItems(query, dropError(std::move(completion)));
}

void ApiClient::getArtistItems(const Query& query, CountedItemsCompletion completion) {
    getArtistItems(query, counted(std::move(completion)));
}

void ApiClient::getArtistItems(const Query& query, ResponseCompletion<GetItemsResponse> completion) {
    request<GetItemsResponse>(*this, "getArtistItems", "Artists", query, {}, std::move(completion));
}

void ApiClient::getAlbumArtists(const Query& query, ItemsResponseCompletion completion) {
    request<GetItemsResponse>(*this, "getArtistItems", "Artists/AlbumArtists", query, {}, dropError(std::move(completion)));
}

void ApiClient::getGenres(Query query, ItemsResponseCompletion completion) {
    // Any "UserId" the caller put in the query is replaced by the client's own user id, or removed
    // when the client has none.
    if (auto user = userId())
        query["UserId"] = *user;
    else
        query.erase("UserId");
    request<GetItemsResponse>(*this, "getArtistItems", "Genres", query, {}, dropError(std::move(completion)));
}

void ApiClient::getGenres(Query query, CountedItemsCompletion completion) {
    getGenres(std::move(query), counted(std::move(completion)));
}

std::optional<std::string> ApiClient::getUniversalAudioUrl(
    const BaseItemDto& item, const std::optional<std::string>& transcodingContainer,
    const std::optional<std::string>& transcodingProtocol, const std::optional<std::string>& audioCodec,
    const std::optional<std::string>& container, std::optional<std::int64_t> maxStreamingBitrate,
    std::optional<std::int64_t> maxAudioSampleRate, std::optional<std::int64_t> maxAudioBitDepth, std::int64_t startPositionTicks,
    bool enableRemoteMedia) {
    std::string token;
    std::int64_t playSession = 0;
    std::optional<std::string> user;
    {
        // The stored field decides: an empty token still gives a URL (with an empty "api_key").
        std::lock_guard lock(mutex_);
        // The token, the play session number and the user id are read under one lock, so all three
        // come from the same state.
        if (!accessToken_)
            return std::nullopt;
        token = *accessToken_;
        // Each URL takes the counter's current value and leaves it one higher. If it is 5, this
        // URL carries PlaySessionId "5" and the next one carries "6".
        playSession = startingPlaySession_++;
        user = serverInfo_.UserId;
    }
    Query query = {
        {"UserId", user.value_or("")},
        {"DeviceId", deviceInfo_.deviceId},
        {"api_key", token},
        {"PlaySessionId", std::to_string(playSession)},
        {"StartTimeTicks", std::to_string(startPositionTicks)},
        {"EnableRedirection", "true"},
        {"EnableRemoteMedia", enableRemoteMedia ? "true" : "false"},
    };
    // Skips options that are unset. Strings are copied as they are, and integers are printed with
    // `std::to_string`, so a `maxStreamingBitrate` of 320000 becomes "320000".
    auto put = [&query](const char* key, const auto& value) {
        if (!value)
            return;
        if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>)
            query[key] = *value;
        else
            query[key] = std::to_string(*value);
    };
    put("MaxStreamingBitrate", maxStreamingBitrate);
    put("Container", container);
    put("TranscodingContainer", transcodingContainer);
    put("TranscodingProtocol", transcodingProtocol);
    put("AudioCodec", audioCodec);
    put("MaxAudioSampleRate", maxAudioSampleRate);
    put("MaxAudioBitDepth", maxAudioBitDepth);
    return getUrl("Audio/" + segment(item.id()) + "/universal", query);
}

void ApiClient::getMaxStreamingBitrate(BitrateCompletion completion) {
    // The cached info and the address generation are read together under the lock. A cached value
    // answers without any request.
    std::optional<EndpointInfo> known;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        known = endpointInfo_;
        generation = addressGeneration_;
    }
    if (known) {
        decideStreamingBitrate(known, std::move(completion));
        return;
    }
    auto url = getUrl("System/Endpoint", {});
    if (!url) {
        invalidUrl("getEndpointInfo");
        // Without a URL the caller still gets an answer, the fallback bitrate, before this call
        // returns.
        completion(fallbackStreamingBitrate);
        return;
    }
    platform::HttpRequest httpRequest(*url);
    httpRequest.timeoutInterval = kRequestTimeout;
    getResponse<EndpointInfo>(std::move(httpRequest), {}, nullptr,
                              [self = shared_from_this(), generation, completion = std::move(completion)](
                                  std::optional<EndpointInfo> info, std::optional<MessageError>) {
                                  if (info) {
                                      std::lock_guard lock(self->mutex_);
                                      // A reply is cached only if the address has not changed
                                      // since the request began, so info about an old address is
                                      // never stored. This call still decides with that info
                                      // either way.
                                      if (self->addressGeneration_ == generation)
                                          self->endpointInfo_ = info;
                                  }
                                  // This also runs on failure, where `info` is empty and the
                                  // fallback rate is chosen. It runs outside the lock.
                                  self->decideStreamingBitrate(info, completion);
                              });
}

// No info gives `fallbackStreamingBitrate`. Info that says the client is in the server's network
// gives `inNetworkStreamingBitrate`. Any other info gives a rate derived from the current
// bandwidth estimate.
void ApiClient::decideStreamingBitrate(const std::optional<EndpointInfo>& info, BitrateCompletion completion) {
    if (!info)
        completion(fallbackStreamingBitrate);
    else if (info->IsInNetwork)
        completion(inNetworkStreamingBitrate);
    else
        completion(bitrateFromBandwidth(maxBandwidth()));
}

// POST marks the item as a favourite and DELETE unmarks it. Without a client user id there is no
// URL, and the completion gets `nullptr`.
void ApiClient::favoriteItem(const std::string& itemId, bool isFavorite, UserDataCompletion completion) {
    const auto path = userPath(std::nullopt, userId(), "/FavoriteItems/" + segment(itemId));
    request<UserDataReply>(
        *this, "favoriteItem", path, {}, {},
        [completion = std::move(completion)](std::optional<UserDataReply> reply, std::optional<MessageError>) {
            completion(reply ? reply->userData : nullptr);
        },
        isFavorite ? "POST" : "DELETE", true);
}

std::optional<EndpointInfo> ApiClient::endpointInfo() const {
    std::lock_guard lock(mutex_);
    return endpointInfo_;
}

void ApiClient::setMaxBandwidthProvider(std::function<double()> provider) {
    std::lock_guard lock(bandwidthMutex());
    // An empty function clears the provider, and `maxBandwidth` then goes back to the
    // `ConnectionManager`.
    bandwidthProvider() = std::move(provider);
}

double ApiClient::maxBandwidth() {
    std::function<double()> provider;
    {
        std::lock_guard lock(bandwidthMutex());
        // The provider is copied under the lock and called after it is released, so a slow
        // provider, or one that calls `setMaxBandwidthProvider`, does not hold the non-recursive
        // mutex.
        provider = bandwidthProvider();
    }
    return provider ? provider() : ConnectionManager::sharedInstance().maxBandwidth();
}

// NaN gives the fallback rate, and a negative estimate gives 0. Any estimate at or above the
// in-network rate is capped to that rate. Anything else is truncated, so 1500000.9 becomes
// 1500000.
std::int64_t ApiClient::bitrateFromBandwidth(double estimate) {
    if (std::isnan(estimate))
        return fallbackStreamingBitrate;
    if (estimate < 0)
        return 0;
    // Outside the server's network we never ask for more than inside it; this also bounds the
    // huge or infinite estimate of an unknown radio, which has no 64-bit value.
    if (estimate >= static_cast<double>(inNetworkStreamingBitrate))
        return inNetworkStreamingBitrate;
    return static_cast<std::int64_t>(estimate);
}

} // namespace quro
