#include "QuroKitModel/KeyedArchiver.h"

#include <stdexcept>

namespace quro {

namespace {

// Ends archiving of a graph that cannot be written; never leaves this file.
struct UnarchivableGraph : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <class T, class Make>
void put(std::vector<std::pair<std::string, ArchiveValue>>& members, std::string_view key,
         const std::optional<T>& value, Make make) {
    members.emplace_back(std::string(key), value ? make(*value) : ArchiveValue());
}

} // namespace

std::optional<ArchiveBytes> KeyedArchiver::archivedData(const ObjectGraph& root) {
    try {
        return writeArchive(archive(root));
    } catch (const UnarchivableGraph&) {
        return std::nullopt;
    }
}

ArchiveValue KeyedArchiver::archive(const ObjectGraph& graph) {
    if (graph.isArray()) {
        ArchiveValue::Array elements;
        elements.reserve(graph.elements().size());
        for (const auto& element : graph.elements())
            elements.push_back(archive(element));
        return ArchiveValue::array(std::move(elements));
    }
    if (auto text = graph.asString())
        return ArchiveValue::string(*text);
    if (auto dictionary = graph.asDictionary()) {
        ArchiveValue::Dictionary entries;
        for (const auto& [key, entry] : *dictionary)
            entries.emplace(key, archive(entry));
        return ArchiveValue::dictionary(std::move(entries));
    }
    const auto& object = graph.object();
    if (!object)
        throw UnarchivableGraph("a null object");
    if (!supportsSecureCoding(object->codedClass()))
        throw UnarchivableGraph("a class without secure coding");
    KeyedArchiver coder;
    object->encodeWithCoder(coder);
    return ArchiveValue::object(ArchiveObject{archivedClassName(object->codedClass()), std::move(coder.members_)});
}

void KeyedArchiver::encode(std::string_view key, const std::optional<std::string>& value) {
    put(members_, key, value, [](const std::string& text) { return ArchiveValue::string(text); });
}

void KeyedArchiver::encode(std::string_view key, const std::optional<bool>& value) {
    put(members_, key, value, ArchiveValue::boolean);
}

void KeyedArchiver::encode(std::string_view key, const std::optional<std::int64_t>& value) {
    put(members_, key, value, ArchiveValue::integer);
}

void KeyedArchiver::encode(std::string_view key, const std::optional<double>& value) {
    put(members_, key, value, ArchiveValue::real);
}

void KeyedArchiver::encode(std::string_view key, const std::optional<float>& value) {
    put(members_, key, value, ArchiveValue::float32);
}

void KeyedArchiver::encodeObject(std::string_view key, const ObjectGraph& value) {
    members_.emplace_back(std::string(key), archive(value));
}

} // namespace quro
