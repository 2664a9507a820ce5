// Any bytes as a media source in JSON and as an archive through each record transformer. JSON must
// answer a source or a DecodingError, and a decoded source must survive encoding, copying and
// archiving unchanged. Archives must answer a graph or none, never throw, and a graph must archive
// again to bytes that read back to the same bytes.
#include "QuroKitModel/ArchivedValueTransformers.h"
#include "QuroKitModel/MediaSourceInfo.h"
#include "QuroKitModel/SharedRecordCoding.h"
#include "QuroKitModel/ValueTransformer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace {

void checkJson(std::string_view text) {
    std::shared_ptr<quro::MediaSourceInfo> source;
    try {
        source = quro::json::decode<std::shared_ptr<quro::MediaSourceInfo>>(text);
    } catch (const quro::json::DecodingError&) {
        return;
    }
    // Parsed JSON holds only finite numbers and UTF-8 text, so everything below must succeed.
    try {
        const std::string written = quro::json::encode(source);
        if (quro::json::encode(quro::json::decode<std::shared_ptr<quro::MediaSourceInfo>>(written)) != written)
            std::abort();
        auto copy = source->deepCopy();
        if (!copy || quro::json::encode(copy) != written)
            std::abort();
        auto transformer = quro::ValueTransformer::forName("MediaSourceInfo");
        auto archived = transformer->transformedValue(source);
        if (!archived)
            std::abort();
        auto read = transformer->reverseTransformedValue(*archived);
        if (!read || !read->as<quro::MediaSourceInfo>() ||
            quro::json::encode(read->as<quro::MediaSourceInfo>()) != written)
            std::abort();
    } catch (const std::exception&) {
        std::abort();
    }
}

void checkArchive(std::string_view name, std::span<const std::uint8_t> bytes) {
    auto transformer = quro::ValueTransformer::forName(name);
    auto graph = transformer->reverseTransformedValue(bytes);
    if (!graph)
        return;
    // Reading is lenient once; what it gives must be stable from then on.
    auto first = transformer->transformedValue(*graph);
    if (!first)
        std::abort();
    auto again = transformer->reverseTransformedValue(*first);
    if (!again)
        std::abort();
    auto second = transformer->transformedValue(*again);
    if (!second || *second != *first)
        std::abort();
    if (auto source = graph->as<quro::MediaSourceInfo>())
        source->deepCopy(); // none for a non-finite number, but never a throw
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool registered = (quro::registerArchivedValueTransformers(), true);
    (void)registered;
    checkJson(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::span<const std::uint8_t> bytes(data, size);
    for (std::string_view name : {"NameIdPair", "MediaSourceInfo", "UserItemDataDto", "MediaStream"})
        checkArchive(name, bytes);
    return 0;
}
