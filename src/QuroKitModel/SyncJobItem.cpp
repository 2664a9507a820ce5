#include "QuroKitModel/SyncJobItem.h"

#include "platform/Log.h"

namespace quro {

namespace {

// The job item's library item: a broken field costs that field and the later ones, not the job
// item, so a newer server's item still downloads.
struct LenientlyDecodedItem {
    std::shared_ptr<BaseItemDto> item;

    static LenientlyDecodedItem decode(const json::Decoder& decoder) {
        auto keyed = decoder.keyed();
        auto item = std::make_shared<BaseItemDto>();
        try {
            item->decodeFields(keyed);
        } catch (const json::DecodingError& error) {
            log("Failed to initialize BaseItemDto properties " + std::string(error.what()), "SyncJobItem");
        }
        return LenientlyDecodedItem{std::move(item)};
    }
};

} // namespace

SyncJobItem SyncJobItem::decode(const json::Decoder& decoder) {
    auto keyed = decoder.keyed();
    SyncJobItem result{
        .ServerId = keyed.decode<std::string>("ServerId"),
        .SyncJobId = keyed.decode<std::int64_t>("SyncJobId"),
        .SyncJobName = keyed.decode<std::string>("SyncJobName"),
        .SyncJobDateCreated = keyed.decode<std::string>("SyncJobDateCreated"),
        .SyncJobItemId = keyed.decode<std::int64_t>("SyncJobItemId"),
        .OriginalFileName = keyed.decodeIfPresent<std::string>("OriginalFileName"),
        .Item = nullptr,
        .UserId = keyed.decode<std::string>("UserId"),
        .AdditionalFiles = keyed.decode<std::vector<ItemFileInfo>>("AdditionalFiles"),
    };
    result.Item = keyed.decode<LenientlyDecodedItem>("Item").item;
    return result;
}

} // namespace quro
