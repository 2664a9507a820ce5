/*
 * Serialises object graphs straight into archive bytes: a tag byte per value, counts as varints,
 * texts through the writer. `write` recurses through arrays, texts and dictionaries. For an
 * object, it writes the tag and class name, reserves the member count, lets the record's
 * `encodeWithCoder` call back into a nested archiver on the same writer, then fills in how many
 * keys were written. An unarchivable object throws a private exception that `archivedData` turns
 * into none.
 */
#include "QuroKitModel/KeyedArchiver.h"

#include <stdexcept>

namespace quro {

using namespace archive_format;

namespace {

// Ends archiving of a graph that cannot be written; never leaves this file.
struct UnarchivableGraph : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace

// The writer is local to the try block, so a graph abandoned halfway leaves no partial bytes
// behind.
std::optional<ArchiveBytes> KeyedArchiver::archivedData(const ObjectGraph& root) {
    try {
        ArchiveByteWriter writer;
        write(writer, root);
        return std::move(writer).finish();
    } catch (const UnarchivableGraph&) {
        return std::nullopt;
    }
}

// An empty list still writes the array tag and a count of 0.
ArchiveBytes KeyedArchiver::archivedStrings(const std::vector<std::string>& texts) {
    ArchiveByteWriter writer;
    writer.byte(tagArray);
    writer.varint(texts.size());
    for (const auto& text : texts)
        writeString(writer, text);
    return std::move(writer).finish();
}

// Keys are written as bare text with no tag, unlike values; std::map order makes them ascending.
ArchiveBytes KeyedArchiver::archivedStringMap(const std::map<std::string, std::string>& texts) {
    ArchiveByteWriter writer;
    writer.dictionaryTag();
    writer.varint(texts.size());
    for (const auto& [key, text] : texts) {
        writer.text(key);
        writeString(writer, text);
    }
    return std::move(writer).finish();
}

void KeyedArchiver::writeString(ArchiveByteWriter& writer, std::string_view text) {
    writer.byte(tagString);
    writer.text(text);
}

void KeyedArchiver::write(ArchiveByteWriter& writer, const ObjectGraph& graph) {
    if (graph.isArray()) {
        writer.byte(tagArray);
        writer.varint(graph.elements().size());
        for (const auto& element : graph.elements())
            write(writer, element);
        return;
    }
    // Checked after arrays and before dictionaries; a graph that is none of these falls through to
    // the object case.
    if (auto text = graph.asString()) {
        writeString(writer, *text);
        return;
    }
    if (auto dictionary = graph.asDictionary()) {
        writer.dictionaryTag();
        writer.varint(dictionary->size());
        for (const auto& [key, entry] : *dictionary) {
            writer.text(key);
            write(writer, entry);
        }
        return;
    }
    const auto& object = graph.object();
    if (!object)
        throw UnarchivableGraph("a null object");
    // Checked before any byte of this object is written.
    if (!supportsSecureCoding(object->codedClass()))
        throw UnarchivableGraph("a class without secure coding");
    writer.byte(tagObject);
    writer.text(archivedClassName(object->codedClass()));
    // The member count is unknown until the record has encoded itself, so a slot is reserved now
    // and filled afterwards.
    const std::size_t countAt = writer.reserveCount();
    KeyedArchiver coder(writer);
    object->encodeWithCoder(coder);
    writer.fillCount(countAt, coder.members_);
}

// Each encode call names exactly one key, so counting here gives the member total that `fillCount`
// writes back.
void KeyedArchiver::key(std::string_view key) {
    writer_.text(key);
    ++members_;
}

void KeyedArchiver::encode(std::string_view key, const std::optional<std::string>& value) {
    this->key(key);
    if (!value) {
        writer_.byte(tagNil);
        return;
    }
    writer_.byte(tagString);
    writer_.text(*value);
}

void KeyedArchiver::encode(std::string_view key, const std::optional<bool>& value) {
    this->key(key);
    writer_.byte(!value ? tagNil : *value ? tagTrue : tagFalse);
}

void KeyedArchiver::encode(std::string_view key, const std::optional<std::int64_t>& value) {
    this->key(key);
    if (value)
        writer_.integer(*value);
    else
        writer_.byte(tagNil);
}

void KeyedArchiver::encode(std::string_view key, const std::optional<double>& value) {
    this->key(key);
    if (value)
        writer_.real(*value);
    else
        writer_.byte(tagNil);
}

void KeyedArchiver::encode(std::string_view key, const std::optional<float>& value) {
    this->key(key);
    if (value)
        writer_.float32(*value);
    else
        writer_.byte(tagNil);
}

void KeyedArchiver::encodeObject(std::string_view key, const ObjectGraph& value) {
    this->key(key);
    write(writer_, value);
}

} // namespace quro
