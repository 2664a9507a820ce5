// Any bytes through the strict parser and, when it accepts them, the JS-literal writer: the writer
// never fails on a parsed value and writes plain ASCII that reads back as the value. Then the value
// (null when refused) wrapped in up to 32,640 further levels, far past the parser's limit, chosen by the
// first byte, goes through the writer alone: it must not run out of stack at any depth.
#include "webhost/JsLiteral.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The literal as JSON: it differs only in writing an apostrophe inside a string as \'.
std::string asJson(std::string_view literal) {
    std::string text;
    text.reserve(literal.size());
    for (std::size_t i = 0; i < literal.size(); ++i) {
        if (literal[i] == '\\' && i + 1 < literal.size()) {
            if (literal[i + 1] != '\'')
                text += '\\';
            text += literal[++i];
        } else {
            text += literal[i];
        }
    }
    return text;
}

void requireAscii(std::string_view literal) {
    for (unsigned char byte : literal)
        if (byte < 0x20 || byte > 0x7E)
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quro::json::Value;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Value value;
    try {
        value = quro::json::parse(text);
        const std::string literal = quro::jsJsonLiteral(value);
        requireAscii(literal);
        if (Value::parse(asJson(literal)) != value)
            std::abort();
    } catch (const quro::json::DecodingError&) {
        value = nullptr;
    }

    const std::size_t depth = size >= 1 ? std::size_t{data[0]} * 128 : 0;
    const std::string inner = quro::jsJsonLiteral(value);
    std::size_t expectedSize = inner.size();
    for (std::size_t level = 0; level < depth; ++level) {
        Value outer;
        if (size > 1 && (data[1 + level % (size - 1)] & 1)) {
            outer = Value::object();
            outer["k"] = std::move(value);
            expectedSize += 6; // {"k":}
        } else {
            outer = Value::array();
            outer.push_back(std::move(value));
            expectedSize += 2;
        }
        value = std::move(outer);
    }
    const std::string literal = quro::jsJsonLiteral(value);
    requireAscii(literal);
    if (literal.size() != expectedSize)
        std::abort();
    return 0;
}
