#include "platform/Json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quro::json {

namespace {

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

std::string describe(DecodingError::Kind kind, const std::string& path, const std::string& detail) {
    std::string text = std::string(kindName(kind)) + ": " + detail;
    if (!path.empty())
        text += " at " + path;
    return text;
}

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

template <class T> T integerFrom(const Decoder& decoder) {
    const Value& value = decoder.value();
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
        const double upperExclusive = std::ldexp(1.0, std::numeric_limits<T>::digits);
        if (!std::isfinite(number) || std::trunc(number) != number || number < lower || number >= upperExclusive)
            return outOfRange();
        return static_cast<T>(number);
    }
    decoder.typeMismatch("an integer");
}

// Counts brackets outside strings: exact for valid JSON, and the parser refuses the rest anyway.
bool nestedDeeperThan(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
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

DecodingError::DecodingError(Kind kind, std::string codingPath, const std::string& detail)
    : std::runtime_error(describe(kind, codingPath, detail))
    , kind_(kind)
    , codingPath_(std::move(codingPath)) {}

std::string CodingPathNode::text() const {
    std::string prefix = parent ? parent->text() : std::string();
    if (isIndex)
        return prefix + "[" + std::to_string(index) + "]";
    return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
}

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

const Value* KeyedDecoder::find(std::string_view key) const {
    const auto& object = decoder_.value().get_ref<const Value::object_t&>();
    auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

KeyedEncoder Encoder::keyed() {
    if (!out_.is_object())
        out_ = Value::object();
    return KeyedEncoder(out_, options_);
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

double Coder<double>::decode(const Decoder& decoder) {
    if (!decoder.value().is_number())
        decoder.typeMismatch("a number");
    return decoder.value().get<double>();
}

void Coder<double>::encode(Encoder& encoder, double value) {
    requireFinite(value);
    encoder.set(value);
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
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    double widened = 0;
    std::from_chars(text, end, widened);
    encoder.set(widened);
}

platform::Date Coder<platform::Date>::decode(const Decoder& decoder) {
    double number = decoder.decode<double>();
    if (decoder.options().dateStrategy == DateStrategy::millisecondsSince1970)
        return platform::Date::fromMillisecondsSince1970(number);
    return platform::Date{number};
}

void Coder<platform::Date>::encode(Encoder& encoder, const platform::Date& value) {
    double number = encoder.options().dateStrategy == DateStrategy::millisecondsSince1970
                        ? value.millisecondsSince1970()
                        : value.secondsSinceReferenceDate;
    encoder.encode(number);
}

Value parse(std::string_view text) {
    if (nestedDeeperThan(text, kMaxDepth))
        throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                            "the given data nests deeper than " + std::to_string(kMaxDepth) + " levels");
    Value value = Value::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
        throw DecodingError(DecodingError::Kind::dataCorrupted, {}, "the given data was not valid JSON");
    return value;
}

std::string serialize(const Value& value) {
    try {
        return value.dump();
    } catch (const Value::exception& error) {
        throw EncodingError(std::string("unable to write JSON: ") + error.what());
    }
}

} // namespace quro::json
