/*
 * Decodes nlohmann JSON values into typed fields under strict rules, and encodes fields either
 * into a Value tree or straight into text. Each Decoder pairs a value with a chain of
 * CodingPathNode parents, and any failure throws a DecodingError whose path text is built by
 * walking that chain. When writing text, a stack of Encoders shares one TextWriter buffer. Each
 * Encoder remembers where its own value starts, so a later write truncates back to that point.
 * Object members are recorded as offsets so that closeObject can put them in the key order a
 * tree's map would give.
 */
#include "platform/Json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quro::json {

namespace {

// Gives the prefix of every DecodingError message; the return after the switch covers a Kind value
// outside the four named ones.
const char* kindName(DecodingError::Kind kind) {
    switch (kind) {
    case DecodingError::Kind::keyNotFound:
        return "keyNotFound";
    case DecodingError::Kind::valueNotFound:
        return "valueNotFound";
    case DecodingError::Kind::typeMismatch:
        return "typeMismatch";
    case DecodingError::Kind::dataCorrupted:
        return "dataCorrupted";
    }
    return "decodingError";
}

// For example "keyNotFound: no value for key \"Name\" at Servers[0]"; at the top level the path is
// empty and the " at" part is left out.
std::string describe(DecodingError::Kind kind, const std::string& path, const std::string& detail) {
    std::string text = std::string(kindName(kind)) + ": " + detail;
    if (!path.empty())
        text += " at " + path;
    return text;
}

// Names the kind of value that was found, for typeMismatch messages; signed and unsigned integer
// storage both read "an integer".
std::string jsonKindName(const Value& value) {
    switch (value.type()) {
    case Value::value_t::null:
        return "null";
    case Value::value_t::boolean:
        return "a bool";
    case Value::value_t::string:
        return "a string";
    case Value::value_t::array:
        return "an array";
    case Value::value_t::object:
        return "an object";
    case Value::value_t::number_float:
        return "a float";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
        return "an integer";
    default:
        return "an unsupported value";
    }
}

// The number as text, for error messages that must not leak more than the offending value.
std::string numberText(const Value& value) { return value.dump(); }

// Checks the value against T's range in each of the three number storages. For signed char, 200
// fails as dataCorrupted, 3.0 gives 3, 3.5 fails because trunc changes it, and a string fails with
// typeMismatch.
template <class T> T integerFrom(const Decoder& decoder) {
    const Value& value = decoder.value();
    // Declared to return T so that each branch can write `return outOfRange();`; fail is noreturn,
    // so nothing is returned.
    auto outOfRange = [&]() -> T {
        decoder.fail(DecodingError::Kind::dataCorrupted,
                     "parsed JSON number " + numberText(value) + " does not fit in the field's integer type");
    };
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return outOfRange();
        return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        // A negative value is refused before the cast to uint64_t, where -1 would turn into 2^64-1
        // and could pass the bound.
        if constexpr (std::is_unsigned_v<T>) {
            if (number < 0 || static_cast<std::uint64_t>(number) > std::numeric_limits<T>::max())
                return outOfRange();
        } else {
            if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max())
                return outOfRange();
        }
        return static_cast<T>(number);
    }
    if (value.is_number_float()) {
        double number = value.get<double>();
        // Bounds as doubles: min is exact (a power of two), max + 1 is exact too.
        const double lower = static_cast<double>(std::numeric_limits<T>::min());
        // digits counts value bits without the sign, so the bound is 2^31 for int and 2^32 for
        // unsigned int: 2147483647.0 fits an int, 2147483648.0 does not.
        const double upperExclusive = std::ldexp(1.0, std::numeric_limits<T>::digits);
        if (!std::isfinite(number) || std::trunc(number) != number || number < lower || number >= upperExclusive)
            return outOfRange();
        return static_cast<T>(number);
    }
    // A null here becomes valueNotFound rather than typeMismatch.
    decoder.typeMismatch("an integer");
}

// Counts brackets outside strings: exact for valid JSON, and the parser refuses the rest anyway.
bool nestedDeeperThan(std::string_view text, std::size_t limit) {
    // depth counts the brackets that are open outside strings; the depth > 0 test keeps a stray
    // closer from wrapping the unsigned counter.
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the character after a backslash, so an escaped quote such as \" does not end
            // the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Stops at the first bracket past the limit: with 256 that is the 257th open bracket.
            if (++depth > limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

void requireFinite(double value) {
    if (!std::isfinite(value))
        throw EncodingError("unable to encode a non-finite number (" + std::to_string(value) + ") in JSON");
}

} // namespace

// The base is built before the members, so describe reads codingPath before it is moved into
// codingPath_.
DecodingError::DecodingError(Kind kind, std::string codingPath, const std::string& detail)
    : std::runtime_error(describe(kind, codingPath, detail))
    , kind_(kind)
    , codingPath_(std::move(codingPath)) {}

// Built recursively from the root down: the nodes Servers, index 0 and Name give
// "Servers[0].Name", and an index at the root gives "[0]".
std::string CodingPathNode::text() const {
    std::string prefix = parent ? parent->text() : std::string();
    if (isIndex)
        return prefix + "[" + std::to_string(index) + "]";
    return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
}

// Checks for an object first, because find takes the object by get_ref, which needs an object.
KeyedDecoder Decoder::keyed() const {
    if (!value_.is_object())
        typeMismatch("an object");
    return KeyedDecoder(*this);
}

void Decoder::fail(DecodingError::Kind kind, const std::string& detail) const {
    throw DecodingError(kind, codingPath(), detail);
}

void Decoder::typeMismatch(std::string_view expected) const {
    if (value_.is_null())
        fail(DecodingError::Kind::valueNotFound, "expected " + std::string(expected) + ", found null");
    fail(DecodingError::Kind::typeMismatch,
         "expected " + std::string(expected) + ", found " + jsonKindName(value_));
}

bool KeyedDecoder::contains(std::string_view key) const { return find(key) != nullptr; }

// The pointer refers into the decoded Value and stays valid only while that value lives; nullptr
// means the key is missing.
const Value* KeyedDecoder::find(std::string_view key) const {
    const auto& object = decoder_.value().get_ref<const Value::object_t&>();
    auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

/// The text of one `encode`, written in order. An object's members are written as they come, each
/// with its key; when the object closes, members that did not come in key order are put in key
/// order, as the tree's map would order them. Records that write their members in key order are
/// never moved.
class TextWriter {
public:
    // Offsets rather than pointers: keyStart and keyLength index `keys`, the value span indexes
    // `text`, so they stay valid as both buffers grow.
    struct Member {
        std::size_t keyStart;
        std::size_t keyLength;
        std::size_t valueStart;
        std::size_t valueEnd;
    };

    // The output adapter binds to `text`, which is declared before serializer_ and so is already
    // constructed here.
    TextWriter() : serializer_(nlohmann::detail::output_adapter<char, std::string>(text), ' ') {}

    /// Writes a value as `Value::dump` would. A failure (text that is not UTF-8) is kept and
    /// thrown once encoding ends, so that errors of encoding itself come first, as with a tree.
    void write(const Value& value) {
        try {
            // No pretty printing, no ASCII escaping and indent 0, matching the settings
            // Value::dump uses by default, so the bytes equal those of serialize.
            serializer_.dump(value, false, false, 0);
        } catch (const Value::exception& error) {
            keep(error);
        }
    }

    void writeString(std::string& into, std::string_view value) {
        // Printable ASCII without a quote or backslash needs no escaping, so "Name" is copied as
        // "\"Name\"" without building a Value.
        if (std::all_of(value.begin(), value.end(), [](char c) {
                const auto byte = static_cast<unsigned char>(c);
                return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\';
            })) {
            into += '"';
            into += value;
            into += '"';
            return;
        }
        // Escapes and UTF-8 checks: the serializer's own.
        if (&into == &text) {
            write(Value(std::string(value)));
            return;
        }
        try {
            into += Value(std::string(value)).dump();
        } catch (const Value::exception& error) {
            keep(error);
        }
    }

    // textStart is where this object's '{' was written, and firstMember is the index of its first
    // Member.
    void closeObject(std::size_t textStart, std::size_t firstMember) {
        // The common case: keys strictly rising means the text already has tree order, so only the
        // brace is added.
        if (inKeyOrder(firstMember)) {
            text += '}';
            dropMembers(firstMember);
            return;
        }
        const std::size_t count = members.size() - firstMember;
        order_.resize(count);
        for (std::size_t i = 0; i < count; ++i)
            order_[i] = firstMember + i;
        // By key, then by order of writing, so that the last write of a key is the one kept.
        std::sort(order_.begin(), order_.end(), [this](std::size_t a, std::size_t b) {
            const int compared = key(a).compare(key(b));
            return compared != 0 ? compared < 0 : a < b;
        });
        scratch_.clear();
        scratch_ += '{';
        bool first = true;
        for (std::size_t i = 0; i < count; ++i) {
            if (i + 1 < count && key(order_[i]) == key(order_[i + 1]))
                continue;
            if (!first)
                scratch_ += ',';
            first = false;
            const Member& member = members[order_[i]];
            // Only the raw key characters are kept in `keys`, so the key is escaped again here.
            writeString(scratch_, key(order_[i]));
            scratch_ += ':';
            scratch_.append(text, member.valueStart, member.valueEnd - member.valueStart);
        }
        scratch_ += '}';
        // The spans are read into scratch_ before `text` is cut back to textStart and replaced by
        // the rebuilt object.
        dropMembers(firstMember);
        text.resize(textStart);
        text += scratch_;
    }

    // Trims `keys` back to the first dropped member's key so it stays parallel with `members`;
    // with no members to drop, `keys` is left as it is.
    void dropMembers(std::size_t firstMember) {
        if (firstMember < members.size())
            keys.resize(members[firstMember].keyStart);
        members.resize(firstMember);
    }

    // Called only after encoding returns, so an EncodingError from requireFinite is thrown first.
    void throwKeptError() const {
        if (keptError_)
            throw EncodingError(*keptError_);
    }

    std::string text;
    std::string keys;
    std::vector<Member> members;

private:
    /// True when every key came after the one before: the text is final as written.
    bool inKeyOrder(std::size_t firstMember) const {
        // Uses strict less-than, so a repeated key also takes the sorting path, where the
        // duplicates are removed.
        for (std::size_t i = firstMember + 1; i < members.size(); ++i)
            if (!(key(i - 1) < key(i)))
                return false;
        return true;
    }
    std::string_view key(std::size_t member) const {
        return std::string_view(keys).substr(members[member].keyStart, members[member].keyLength);
    }
    void keep(const Value::exception& error) {
        if (!keptError_)
            keptError_ = std::string("unable to write JSON: ") + error.what();
    }

    nlohmann::detail::serializer<Value> serializer_;
    std::vector<std::size_t> order_;
    std::string scratch_;
    std::optional<std::string> keptError_;
};

// Everything this encoder writes lies after textStart_ in the shared buffer.
Encoder::Encoder(TextWriter* writer, const EncodingOptions& options)
    : writer_(writer)
    , textStart_(writer->text.size())
    , options_(options) {}

// When writing text, the first call discards what was written and starts a tree; finishText writes
// the tree out, and any later set call drops it.
Value& Encoder::value() {
    if (!writer_)
        return *out_;
    if (!tree_) {
        restartText();
        tree_.emplace();
    }
    return *tree_;
}

// Each setter restarts first, so a second write replaces the first, as an assignment would in a
// tree.
void Encoder::set(Value value) {
    if (!writer_) {
        *out_ = std::move(value);
        return;
    }
    restartText();
    writer_->write(value);
}

void Encoder::setString(const std::string& value) {
    if (!writer_) {
        *out_ = value;
        return;
    }
    restartText();
    writer_->writeString(writer_->text, value);
}

void Encoder::setBool(bool value) {
    if (!writer_) {
        *out_ = value;
        return;
    }
    restartText();
    writer_->text += value ? "true" : "false";
}

void Encoder::setInteger(std::int64_t value) { setWhole(value); }

void Encoder::setUnsigned(std::uint64_t value) { setWhole(value); }

template <class Whole> void Encoder::setWhole(Whole value) {
    if (!writer_) {
        *out_ = value;
        return;
    }
    restartText();
    // 24 bytes is enough for 20 digits plus a sign.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    writer_->text.append(digits, end);
}

void Encoder::setNumber(double value) {
    if (!writer_) {
        *out_ = value;
        return;
    }
    restartText();
    // Goes through the serializer so the number is printed exactly as Value::dump prints it.
    writer_->write(Value(value));
}

// In tree mode a non-object value is replaced by an empty object, and an existing object keeps its
// members. In text mode a second call continues the object already open.
KeyedEncoder Encoder::keyed() {
    if (!writer_) {
        if (!out_->is_object())
            *out_ = Value::object();
        return KeyedEncoder(*out_, options_);
    }
    if (!isObject_) {
        restartText();
        isObject_ = true;
        firstMember_ = writer_->members.size();
        writer_->text += '{';
    }
    return KeyedEncoder(*this);
}

void Encoder::restartText() {
    if (isObject_) {
        writer_->dropMembers(firstMember_);
        isObject_ = false;
    }
    tree_.reset();
    writer_->text.resize(textStart_);
}

void Encoder::appendText(std::string_view text) { writer_->text += text; }

// Runs once the coder returns. If nothing was written, "null" is emitted, which is what an
// untouched Value dumps.
void Encoder::finishText() {
    if (tree_) {
        writer_->text.resize(textStart_);
        writer_->write(*tree_);
        tree_.reset();
    } else if (isObject_) {
        writer_->closeObject(textStart_, firstMember_);
        isObject_ = false;
    } else if (writer_->text.size() == textStart_) {
        writer_->text += "null";
    }
}

// Once a nested value closes, its members have been dropped, so any surplus over firstMember_ is
// this object's own and calls for a comma. The key goes escaped into `text` and raw into `keys`.
KeyedEncoder::MemberStart KeyedEncoder::beginMember(std::string_view key) {
    TextWriter& writer = *owner_->writer_;
    // The members written so far are this object's own: a nested value's are dropped as it closes.
    if (writer.members.size() != owner_->firstMember_)
        writer.text += ',';
    writer.writeString(writer.text, key);
    writer.text += ':';
    MemberStart start{writer.keys.size(), writer.text.size()};
    writer.keys += key;
    return start;
}

// The key's length is everything appended to `keys` since beginMember, because the value's nested
// keys were trimmed when it closed.
void KeyedEncoder::endMember(MemberStart start) {
    TextWriter& writer = *owner_->writer_;
    // The value's own members are gone from the books by now: the key is the last one kept.
    writer.members.push_back({start.key, writer.keys.size() - start.key, start.value, writer.text.size()});
}

std::string Coder<std::string>::decode(const Decoder& decoder) {
    if (!decoder.value().is_string())
        decoder.typeMismatch("a string");
    return decoder.value().get_ref<const std::string&>();
}

bool Coder<bool>::decode(const Decoder& decoder) {
    if (!decoder.value().is_boolean())
        decoder.typeMismatch("a bool");
    return decoder.value().get<bool>();
}

template <class T> T decodeInteger(const Decoder& decoder) { return integerFrom<T>(decoder); }

// Every integer type the header's Coder forwards to is instantiated here, since the template is
// defined only in this file.
template signed char decodeInteger<signed char>(const Decoder&);
template short decodeInteger<short>(const Decoder&);
template int decodeInteger<int>(const Decoder&);
template long decodeInteger<long>(const Decoder&);
template long long decodeInteger<long long>(const Decoder&);
template unsigned char decodeInteger<unsigned char>(const Decoder&);
template unsigned short decodeInteger<unsigned short>(const Decoder&);
template unsigned int decodeInteger<unsigned int>(const Decoder&);
template unsigned long decodeInteger<unsigned long>(const Decoder&);
template unsigned long long decodeInteger<unsigned long long>(const Decoder&);

// Any number kind is accepted, and integers are converted to double.
double Coder<double>::decode(const Decoder& decoder) {
    if (!decoder.value().is_number())
        decoder.typeMismatch("a number");
    return decoder.value().get<double>();
}

void Coder<double>::encode(Encoder& encoder, double value) {
    requireFinite(value);
    encoder.setNumber(value);
}

float Coder<float>::decode(const Decoder& decoder) {
    if (!decoder.value().is_number())
        decoder.typeMismatch("a number");
    double number = decoder.value().get<double>();
    // Numbers that round to the largest float still fit: its shortest text reads back above it.
    if (std::isinf(static_cast<float>(number)))
        decoder.fail(DecodingError::Kind::dataCorrupted,
                     "parsed JSON number " + numberText(decoder.value()) + " does not fit in Float");
    return static_cast<float>(number);
}

void Coder<float>::encode(Encoder& encoder, float value) {
    requireFinite(value);
    // The shortest text of the float, read back as the double the writer then prints shortest.
    char text[64];
    // 0.1f prints as "0.1", which reads back as the double 0.1 and is written "0.1"; widening the
    // float directly would print 0.10000000149011612.
    const char* end = std::to_chars(text, text + sizeof text, value).ptr;
    double number = 0;
    std::from_chars(text, end, number);
    encoder.setNumber(number);
}

platform::Date Coder<platform::Date>::decode(const Decoder& decoder) {
    // Decodes through Coder<double>, so both integer and float numbers are accepted.
    double number = decoder.decode<double>();
    if (decoder.options().dateStrategy == DateStrategy::millisecondsSince1970)
        return platform::Date::fromMillisecondsSince1970(number);
    return platform::Date{number};
}

void Coder<platform::Date>::encode(Encoder& encoder, const platform::Date& value) {
    double number = encoder.options().dateStrategy == DateStrategy::millisecondsSince1970
                        ? value.millisecondsSince1970()
                        : value.secondsSinceReferenceDate;
    // Goes through Coder<double>, so a non-finite date fails too; the outer finishText that
    // follows finds the text already written and adds nothing.
    encoder.encode(number);
}

Value parse(std::string_view text) {
    // The depth is checked before the parser runs, so overly deep text is refused before any
    // recursive reading.
    if (nestedDeeperThan(text, kMaxDepth))
        throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                            "the given data nests deeper than " + std::to_string(kMaxDepth) + " levels");
    // With exceptions off, invalid text yields a discarded value instead of a throw.
    Value value = Value::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
        throw DecodingError(DecodingError::Kind::dataCorrupted, {}, "the given data was not valid JSON");
    return value;
}

std::string serialize(const Value& value) {
    try {
        return value.dump();
    } catch (const Value::exception& error) {
        // Uses the same message prefix as TextWriter::keep, so the tree path and the text path
        // report a failure alike.
        throw EncodingError(std::string("unable to write JSON: ") + error.what());
    }
}

std::string encodeText(const EncodingOptions& options, void (*write)(Encoder&, const void*), const void* value) {
    // The writer and encoder live only for this call; `write` runs encoder.encode, which finishes
    // the text before the kept error is checked.
    TextWriter writer;
    Encoder encoder(&writer, options);
    write(encoder, value);
    writer.throwKeptError();
    return std::move(writer.text);
}

} // namespace quro::json
