// Any bytes as an archive: the byte form must answer a tree or none, and a tree must write back to
// bytes that read to the same tree. Through the default transformer, bytes must answer a graph of
// texts, arrays and dictionaries or none, never throw, and a graph must archive to stable bytes.
// Records, read straight from the bytes, must never come out of bytes that are no archive.
#include "QuroKitModel/ArchiveValue.h"
#include "QuroKitModel/ArchivedValueTransformers.h"
#include "QuroKitModel/DefaultValueTransformer.h"
#include "QuroKitModel/KeyedUnarchiver.h"
#include "QuroKitModel/ValueTransformer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

/// True when `bytes` are a well-formed archive.
bool checkByteForm(std::span<const std::uint8_t> bytes) {
    auto tree = quro::readArchive(bytes);
    if (!tree)
        return false;
    const quro::ArchiveBytes written = quro::writeArchive(*tree);
    auto again = quro::readArchive(written);
    if (!again || quro::writeArchive(*again) != written)
        std::abort();
    return true;
}

void checkRecords(std::span<const std::uint8_t> bytes, bool wellFormed) {
    using quro::CodedClass;
    static constexpr CodedClass every[] = {CodedClass::NSArray,         CodedClass::NameIdPair,  CodedClass::UserItemDataDto,
                                           CodedClass::MediaSourceInfo, CodedClass::MediaStream, CodedClass::NSString,
                                           CodedClass::NSDictionary};
    if (quro::KeyedUnarchiver::unarchivedObject(every, bytes) && !wellFormed)
        std::abort();
}

// Only texts, arrays and dictionaries may come out of the default transformer.
bool holdsOnlyPlainValues(const quro::ObjectGraph& graph) {
    if (graph.asString())
        return true;
    if (auto dictionary = graph.asDictionary()) {
        for (const auto& [key, entry] : *dictionary)
            if (!holdsOnlyPlainValues(entry))
                return false;
        return true;
    }
    if (!graph.isArray())
        return false;
    for (const auto& element : graph.elements())
        if (!holdsOnlyPlainValues(element))
            return false;
    return true;
}

void checkDefaultTransformer(std::span<const std::uint8_t> bytes) {
    auto transformer = quro::ValueTransformer::forName(quro::DefaultValueTransformer::transformerName());
    auto graph = transformer->reverseTransformedValue(bytes);
    if (!graph)
        return;
    if (!holdsOnlyPlainValues(*graph))
        std::abort();
    auto first = transformer->transformedValue(*graph);
    if (!first)
        std::abort();
    auto again = transformer->reverseTransformedValue(*first);
    if (!again)
        std::abort();
    auto second = transformer->transformedValue(*again);
    if (!second || *second != *first)
        std::abort();
    // The typed readings never throw, whatever the shape.
    (void)graph->asStrings();
    (void)graph->asStringMap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool registered = (quro::registerArchivedValueTransformers(), true);
    (void)registered;
    const std::span<const std::uint8_t> bytes(data, size);
    const bool wellFormed = checkByteForm(bytes);
    checkRecords(bytes, wellFormed);
    checkDefaultTransformer(bytes);
    return 0;
}
