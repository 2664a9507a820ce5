/*
 * Keeps the per-class tables for archived objects and builds and inspects ObjectGraph roots. Class
 * names and secure-coding flags are both indexed by the CodedClass value cast to size_t, so the
 * enum order 0 to 6 and kClassCount must agree. The flags are process-wide mutable state:
 * setSupportsSecureCoding changes what every later supportsSecureCoding call sees, on any thread.
 * Each shown factory fills exactly one of text, dictionary or elements. The asStrings and
 * asStringMap readers return none, not a partial result, when any entry is not a text.
 */
#include "QuroKitModel/SecureCoding.h"

#include <array>
#include <atomic>

namespace quro {

namespace {

// Must equal the number of CodedClass cases; if the enum grows, the at() calls below throw for the
// new cases.
constexpr std::size_t kClassCount = 7;

std::array<std::atomic<bool>, kClassCount>& secureCodingFlags() {
    // A function-local static is initialised once even under concurrent first calls, and atomics
    // let reads and writes from different threads proceed without a data race. All seven start as
    // true, including NSArray, NSString and NSDictionary.
    static std::array<std::atomic<bool>, kClassCount> flags = {true, true, true, true, true, true, true};
    return flags;
}

} // namespace

std::string_view plainName(CodedClass codedClass) {
    switch (codedClass) {
    case CodedClass::NSArray:
        return "NSArray";
    case CodedClass::NameIdPair:
        return "NameIdPair";
    case CodedClass::UserItemDataDto:
        return "UserItemDataDto";
    case CodedClass::MediaSourceInfo:
        return "MediaSourceInfo";
    case CodedClass::MediaStream:
        return "MediaStream";
    case CodedClass::NSString:
        return "NSString";
    case CodedClass::NSDictionary:
        return "NSDictionary";
    }
    // Reached only for a value outside the declared cases, and gives an empty view.
    return {};
}

const std::string& archivedClassName(CodedClass codedClass) {
    // Made once: every archived object writes or compares its class name.
    static const auto names = [] {
        std::array<std::string, kClassCount> all;
        for (std::size_t i = 0; i < kClassCount; ++i)
            all[i] = "QuroKitModel." + std::string(plainName(static_cast<CodedClass>(i)));
        return all;
    }();
    return names.at(static_cast<std::size_t>(codedClass));
}

bool supportsSecureCoding(CodedClass codedClass) {
    return secureCodingFlags().at(static_cast<std::size_t>(codedClass)).load();
}

void setSupportsSecureCoding(CodedClass codedClass, bool supports) {
    secureCodingFlags().at(static_cast<std::size_t>(codedClass)).store(supports);
}

ObjectGraph ObjectGraph::string(std::string text) {
    ObjectGraph graph;
    graph.text_ = std::move(text);
    return graph;
}

ObjectGraph ObjectGraph::dictionary(Dictionary entries) {
    ObjectGraph graph;
    // Held through a shared pointer to const, so copies of the graph share one map that cannot
    // change.
    graph.dictionary_ = std::make_shared<const Dictionary>(std::move(entries));
    return graph;
}

ObjectGraph ObjectGraph::strings(const std::vector<std::string>& texts) {
    std::vector<ObjectGraph> elements;
    elements.reserve(texts.size());
    for (const auto& text : texts)
        elements.push_back(string(text));
    // An empty input still yields an array (isArray true) with no elements.
    return ObjectGraph(std::move(elements));
}

ObjectGraph ObjectGraph::stringMap(const std::map<std::string, std::string>& texts) {
    Dictionary entries;
    for (const auto& [key, text] : texts)
        entries.emplace(key, string(text));
    return dictionary(std::move(entries));
}

std::optional<std::vector<std::string>> ObjectGraph::asStrings() const {
    if (!isArray_)
        return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(elements_.size());
    for (const auto& element : elements_) {
        // A nested array, dictionary or object element makes the whole result none.
        if (!element.asString())
            return std::nullopt;
        texts.push_back(*element.asString());
    }
    return texts;
}

std::optional<std::map<std::string, std::string>> ObjectGraph::asStringMap() const {
    // An empty dictionary gives an empty map, not none.
    if (!dictionary_)
        return std::nullopt;
    std::map<std::string, std::string> texts;
    for (const auto& [key, entry] : *dictionary_) {
        if (!entry.asString())
            return std::nullopt;
        texts.emplace(key, *entry.asString());
    }
    return texts;
}

} // namespace quro
