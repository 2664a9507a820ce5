/*
 * Converts between an in-memory archive tree and its byte form. The factories wrap each value in
 * the `Storage` variant, whose alternative order matches `Kind`. Arrays, objects and dictionaries
 * are held as `shared_ptr` to const, so copying a value shares its container. `writeArchive` hands
 * the root to `ArchiveByteWriter`. `readArchive` first parses the bytes into an `ArchiveTape` of
 * indexed nodes, then `treeOf` walks that tape recursively from its root to rebuild the tree.
 */
#include "QuroKitModel/ArchiveValue.h"

#include "QuroKitModel/ArchiveByteWriter.h"
#include "QuroKitModel/ArchiveTape.h"


namespace quro {

namespace {

// Rebuilds one value from tape node `node`, recursing into children. A container's children run
// from `firstChild(node)` up to `next(node)`, the index just past the node's whole subtree. For
// objects and dictionaries each child is a key node; `memberValue(key)` gives its value, and
// `nextMember` moves past the key and its value together.
ArchiveValue treeOf(const ArchiveTape& tape, ArchiveTape::Index node) {
    using Kind = ArchiveValue::Kind;
    switch (tape.kind(node)) {
    case Kind::nil:
        return ArchiveValue();
    case Kind::string:
        // The node's text is copied into a string the value owns, so the tree does not depend on
        // the tape or the input bytes.
        return ArchiveValue::string(std::string(tape.text(node)));
    case Kind::boolean:
        return ArchiveValue::boolean(tape.boolean(node));
    case Kind::integer:
        return ArchiveValue::integer(tape.integer(node));
    case Kind::real:
        return ArchiveValue::real(tape.real(node));
    case Kind::float32:
        return ArchiveValue::float32(tape.float32(node));
    case Kind::array: {
        ArchiveValue::Array elements;
        // `count(node)` is the number of elements, so reserving it keeps `push_back` from
        // reallocating during the loop.
        elements.reserve(tape.count(node));
        for (auto element = ArchiveTape::firstChild(node); element < tape.next(node); element = tape.next(element))
            elements.push_back(treeOf(tape, element));
        return ArchiveValue::array(std::move(elements));
    }
    case Kind::object: {
        // An object node's own text is its class name; the members follow as its children.
        ArchiveObject object{std::string(tape.text(node)), {}};
        object.members.reserve(tape.count(node));
        // Members are appended in tape order, so `find` later returns the first written match.
        for (auto key = ArchiveTape::firstChild(node); key < tape.next(node); key = tape.nextMember(key))
            object.members.emplace_back(std::string(tape.text(key)), treeOf(tape, ArchiveTape::memberValue(key)));
        return ArchiveValue::object(std::move(object));
    }
    case Kind::dictionary: {
        ArchiveValue::Dictionary entries;
        // A std::map cannot be reserved, and `emplace` keeps the entry already present when a key
        // repeats.
        for (auto key = ArchiveTape::firstChild(node); key < tape.next(node); key = tape.nextMember(key))
            entries.emplace(std::string(tape.text(key)), treeOf(tape, ArchiveTape::memberValue(key)));
        return ArchiveValue::dictionary(std::move(entries));
    }
    }
    // Reached only for a kind outside the enum; it yields nil.
    return ArchiveValue();
}

} // namespace

// Each argument type matches exactly one variant alternative, so the stored index equals the
// intended `Kind`.
ArchiveValue ArchiveValue::string(std::string text) { return ArchiveValue(Storage(std::move(text))); }
ArchiveValue ArchiveValue::boolean(bool value) { return ArchiveValue(Storage(value)); }
ArchiveValue ArchiveValue::integer(std::int64_t value) { return ArchiveValue(Storage(value)); }
ArchiveValue ArchiveValue::real(double value) { return ArchiveValue(Storage(value)); }
ArchiveValue ArchiveValue::float32(float value) { return ArchiveValue(Storage(value)); }

ArchiveValue ArchiveValue::array(Array elements) {
    // The array is moved into a const shared block; later copies of the value share it and cannot
    // change it.
    return ArchiveValue(Storage(std::make_shared<const Array>(std::move(elements))));
}

ArchiveValue ArchiveValue::object(ArchiveObject object) {
    return ArchiveValue(Storage(std::make_shared<const ArchiveObject>(std::move(object))));
}

ArchiveValue ArchiveValue::dictionary(Dictionary entries) {
    return ArchiveValue(Storage(std::make_shared<const Dictionary>(std::move(entries))));
}

// Booleans count as numbers here, along with the three numeric kinds.
bool ArchiveValue::isNumber() const {
    switch (kind()) {
    case Kind::boolean:
    case Kind::integer:
    case Kind::real:
    case Kind::float32:
        return true;
    default:
        return false;
    }
}

// The returned pointer points into the shared block and stays valid while some value still holds
// that block.
const ArchiveValue::Array* ArchiveValue::asArray() const {
    auto array = std::get_if<std::shared_ptr<const Array>>(&storage_);
    return array ? array->get() : nullptr;
}

const ArchiveObject* ArchiveValue::asObject() const {
    auto object = std::get_if<std::shared_ptr<const ArchiveObject>>(&storage_);
    return object ? object->get() : nullptr;
}

const ArchiveValue::Dictionary* ArchiveValue::asDictionary() const {
    auto dictionary = std::get_if<std::shared_ptr<const Dictionary>>(&storage_);
    return dictionary ? dictionary->get() : nullptr;
}

// Linear scan in member order; the first member named `key` wins.
const ArchiveValue* ArchiveObject::find(std::string_view key) const {
    for (const auto& [name, value] : members)
        if (name == key)
            return &value;
    return nullptr;
}

ArchiveBytes writeArchive(const ArchiveValue& root) {
    ArchiveByteWriter writer;
    writer.value(root);
    // `finish` is called on an rvalue writer, which then gives up its bytes.
    return std::move(writer).finish();
}

// A failed parse gives none; a successful one is turned into a tree starting at the tape's root
// node.
std::optional<ArchiveValue> readArchive(std::span<const std::uint8_t> bytes) {
    auto tape = ArchiveTape::read(bytes);
    if (!tape)
        return std::nullopt;
    return treeOf(*tape, ArchiveTape::root);
}

} // namespace quro
