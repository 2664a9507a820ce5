/*
 * Turns text and JSON values into JavaScript source. nextCodePoint decodes UTF-8 one code point at
 * a time, and appendEscaped writes each one as escaped ASCII; jsStringLiteral joins the two.
 * appendJson walks a JSON tree with its own stack, sending strings and keys through
 * jsStringLiteral and other scalars through appendScalar.
 */
#include "webhost/JsLiteral.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace quro {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

/// Decodes the code point at `index` and moves past it; an invalid sequence yields U+FFFD and
/// moves past one byte only, so that the bytes after it are read again.
char32_t nextCodePoint(std::string_view text, std::size_t& index) {
    const auto lead = static_cast<unsigned char>(text[index]);
    if (lead < 0x80) {
        ++index;
        return lead;
    }
    // Example: é is C3 A9; C3 gives length 2 and payload 3, A9 adds 0x29, so (3 << 6) | 0x29 =
    // 0xE9.
    int length = 0;
    char32_t codePoint = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, codePoint = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, codePoint = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    } else {
        ++index;
        return kReplacementCharacter;
    }
    // A sequence cut off by the end of the text yields U+FFFD for its lead byte; each byte after
    // it then fails as a lead on its own.
    if (index + length > text.size()) {
        ++index;
        return kReplacementCharacter;
    }
    for (int offset = 1; offset < length; ++offset) {
        const auto continuation = static_cast<unsigned char>(text[index + offset]);
        if ((continuation & 0xC0) != 0x80) {
            ++index;
            return kReplacementCharacter;
        }
        codePoint = (codePoint << 6) | (continuation & 0x3F);
    }
    // Rejects overlong forms, values past U+10FFFF and surrogates; for example C0 80 decodes to 0,
    // below the minimum 0x80, which gives two U+FFFD in all.
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        ++index;
        return kReplacementCharacter;
    }
    index += length;
    return codePoint;
}

void appendUnicodeEscape(std::string& out, char32_t unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    // Always writes exactly four hex digits, so callers pass only values below 0x10000.
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(unit >> shift) & 0xF];
}

void appendEscaped(std::string& out, char32_t codePoint) {
    switch (codePoint) {
    case '"': out += "\\\""; return;
    case '\'': out += "\\'"; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: break;
    }
    if (codePoint < 0x20 || codePoint == '<' || codePoint == '>' || codePoint == 0x7F) {
        appendUnicodeEscape(out, codePoint);
    } else if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x10000) {
        appendUnicodeEscape(out, codePoint);
    } else {
        // Code points above U+FFFF become a UTF-16 pair: U+1F600 has offset 0xF600, giving 0xD800
        // + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        const char32_t offset = codePoint - 0x10000;
        appendUnicodeEscape(out, 0xD800 + (offset >> 10));
        appendUnicodeEscape(out, 0xDC00 + (offset & 0x3FF));
    }
}

void appendScalar(std::string& out, const json::Value& value) {
    switch (value.type()) {
    case json::Value::value_t::string:
        // Strings go through jsStringLiteral instead of dump, so they get the same escaping as
        // every other literal.
        out += jsStringLiteral(value.get_ref<const std::string&>());
        return;
    case json::Value::value_t::number_float:
        if (!std::isfinite(value.get<double>()))
            throw std::invalid_argument("a non-finite number has no JSON form");
        out += value.dump();
        return;
    default:
        out += value.dump();
        return;
    }
}

// Depth-first with a stack of open containers on the heap, so that no nesting, however deep,
// costs call stack.
void appendJson(std::string& out, const json::Value& root) {
    struct Open {
        const json::Value* container;
        json::Value::const_iterator next;
    };
    std::vector<Open> open;
    const json::Value* pending = &root;
    for (;;) {
        if (pending) {
            if (pending->is_structured()) {
                out += pending->is_object() ? '{' : '[';
                // The opening bracket is written now and the closing one when this entry's
                // iterator reaches the end.
                open.push_back({pending, pending->cbegin()});
            } else {
                appendScalar(out, *pending);
            }
            pending = nullptr;
        }
        if (open.empty())
            return;
        Open& innermost = open.back();
        if (innermost.next == innermost.container->cend()) {
            out += innermost.container->is_object() ? '}' : ']';
            open.pop_back();
            continue;
        }
        // A comma goes before every child except the first: {"a":[1,2]} writes {, "a", :, then
        // [1,2] with one comma, then the closing brace.
        if (innermost.next != innermost.container->cbegin())
            out += ',';
        if (innermost.container->is_object()) {
            out += jsStringLiteral(innermost.next.key());
            out += ':';
        }
        // The child is taken before the iterator advances; it is written at the top of the next
        // pass and may push an entry of its own.
        pending = &*innermost.next;
        ++innermost.next;
    }
}

} // namespace

std::string jsStringLiteral(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t index = 0; index < text.size();)
        appendEscaped(out, nextCodePoint(text, index));
    out += '"';
    return out;
}

std::string jsJsonLiteral(const json::Value& value) {
    std::string out;
    appendJson(out, value);
    return out;
}

namespace {

bool isIdentifierStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
}

bool isIdentifierPart(char c) { return isIdentifierStart(c) || (c >= '0' && c <= '9'); }

} // namespace

bool isPlainJavaScriptIdentifier(std::string_view name) {
    // ASCII only: non-ASCII letters that JavaScript would accept in an identifier are refused.
    return !name.empty() && isIdentifierStart(name.front()) && std::all_of(name.begin() + 1, name.end(), isIdentifierPart);
}

std::string jsNumberLiteral(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "Infinity" : "-Infinity";
    char text[64];
    // std::to_chars writes the shortest round-trip form without regard to locale; 64 bytes are
    // more than any double needs.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

} // namespace quro
