/*
 * Masks secret values in log text with four scanners run in sequence, each over the string the
 * previous one produced. masked walks the positions left to right and asks a rule for a match at
 * each; matchAfterKey tries every secret key at a position and lets the rule check what follows
 * it. The JSON and header-parameter rules are objects that remember earlier scans, so no byte is
 * read twice and the whole run stays linear.
 */
#include "platform/SecretRedaction.h"

#include <array>
#include <optional>

namespace quro::platform {

namespace {

// Kept in lower case because keyAt lowers only the text; the first key whose remainder matches
// wins, so the order can decide a match.
constexpr std::array<std::string_view, 14> kSecretKeys = {
    "api_key",  "apikey", "access_token", "accesstoken", "connectaccesstoken", "token",    "x-quro-token",
    "password", "pw",     "pushtoken",    "push_token",  "registrationtoken",  "fcmtoken", "devicetoken"};

constexpr std::string_view kMask = "***";

// Only ASCII A to Z are folded; every other byte, UTF-8 included, is compared as it is.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isWordCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool endsQueryValue(char c) {
    return isWhiteSpace(c) || c == '&' || c == '#' || c == '"' || c == '\'' || c == ',' || c == ';';
}

bool endsHeaderValue(char c) { return isWhiteSpace(c) || c == ',' || c == ';'; }

std::size_t skipWhiteSpace(std::string_view text, std::size_t at) {
    while (at < text.size() && isWhiteSpace(text[at]))
        ++at;
    return at;
}

// "my-token=x" matches at "token" because '-' precedes it; "mytoken=x" does not.
bool atWordBoundary(std::string_view text, std::size_t at) { return at == 0 || !isWordCharacter(text[at - 1]); }

// The first test lets a rule ask at a position past the end without reading out of range.
bool keyAt(std::string_view text, std::size_t at, std::string_view key) {
    if (at > text.size() || text.size() - at < key.size())
        return false;
    for (std::size_t i = 0; i < key.size(); ++i)
        if (asciiLower(text[at + i]) != key[i])
            return false;
    return true;
}

/// One masked value: [valueBegin, valueEnd) becomes the mask and the search goes on at `end`.
struct Match {
    std::size_t valueBegin;
    std::size_t valueEnd;
    // May lie past valueEnd to step over a closing quote, so the scan resumes after it.
    std::size_t end;
};

/// The first key at `keyBegin` for which `rest(keyEnd)` matches, as an alternation would try them.
template <class Rest>
std::optional<Match> matchAfterKey(std::string_view text, std::size_t keyBegin, Rest&& rest) {
    for (auto key : kSecretKeys)
        if (keyAt(text, keyBegin, key))
            if (auto match = rest(keyBegin + key.size()))
                return match;
    return std::nullopt;
}

/// Masks every match of `matchAt`, left to right, matches never overlapping.
template <class Rule> std::string masked(std::string_view text, Rule&& matchAt) {
    std::string out;
    std::size_t copied = 0;
    bool changed = false;
    // After a match the scan jumps to its end, so no two matches overlap; otherwise it moves on by
    // one byte.
    for (std::size_t at = 0; at < text.size();) {
        const auto match = matchAt(at);
        if (!match) {
            ++at;
            continue;
        }
        // For {"token": "a\"b"} the JSON rule gives value bounds around a\"b, and the output is
        // {"token": "***"}.
        out.append(text.substr(copied, match->valueBegin - copied));
        out.append(kMask);
        copied = match->valueEnd;
        at = match->end;
        changed = true;
    }
    // out holds only the text up to the last match, so the tail is appended here; with no match
    // the input comes back unchanged.
    if (!changed)
        return std::string(text);
    out.append(text.substr(copied));
    return out;
}

/// "Key" : "value"
class JsonMemberRule {
public:
    explicit JsonMemberRule(std::string_view text) : text_(text) {}

    std::optional<Match> operator()(std::size_t at) {
        // The key must follow an opening quote directly, so a key inside a longer quoted name such
        // as "mytoken" is never tried.
        if (text_[at] != '"')
            return std::nullopt;
        return matchAfterKey(text_, at + 1, [this](std::size_t keyEnd) -> std::optional<Match> {
            if (keyEnd >= text_.size() || text_[keyEnd] != '"')
                return std::nullopt;
            const std::size_t colon = skipWhiteSpace(text_, keyEnd + 1);
            if (colon >= text_.size() || text_[colon] != ':')
                return std::nullopt;
            const std::size_t open = skipWhiteSpace(text_, colon + 1);
            if (open >= text_.size() || text_[open] != '"')
                return std::nullopt;
            const auto close = closingQuote(open + 1);
            if (!close)
                return std::nullopt;
            return Match{open + 1, *close, *close + 1};
        });
    }

private:
    // A string body is read from its start: a backslash takes the next character with it, unless
    // that is a line feed or carriage return (then, or at the end of the text, it has no end).
    // A later body whose opening quote lies inside the last one read was escaped there, so it
    // starts on that read's path and ends where it ended: each byte is read once.
    std::optional<std::size_t> closingQuote(std::size_t begin) {
        // The reuse also returns none when that earlier read found no end.
        if (readFrom_ && *readFrom_ <= begin && begin <= readTo_)
            return readEnd_;
        std::size_t at = begin;
        readEnd_.reset();
        while (at < text_.size()) {
            const char c = text_[at];
            if (c == '"') {
                readEnd_ = at;
                break;
            }
            if (c == '\\') {
                // A backslash before a line break or at the very end leaves the body unterminated,
                // and the value is then left alone.
                if (at + 1 >= text_.size() || text_[at + 1] == '\n' || text_[at + 1] == '\r')
                    break;
                at += 2;
            } else {
                ++at;
            }
        }
        // Records the span [begin, at] this read covered for the reuse test above.
        readFrom_ = begin;
        readTo_ = at;
        return readEnd_;
    }

    std::string_view text_;
    std::optional<std::size_t> readFrom_;
    std::size_t readTo_ = 0;
    std::optional<std::size_t> readEnd_;
};

/// Key="value"
class HeaderParameterRule {
public:
    explicit HeaderParameterRule(std::string_view text) : text_(text) {}

    std::optional<Match> operator()(std::size_t at) {
        if (!atWordBoundary(text_, at))
            return std::nullopt;
        return matchAfterKey(text_, at, [this](std::size_t keyEnd) -> std::optional<Match> {
            // Both '=' and the quote must follow the key at once, so pw = "x" with spaces is not
            // matched here.
            if (keyEnd + 1 >= text_.size() || text_[keyEnd] != '=' || text_[keyEnd + 1] != '"')
                return std::nullopt;
            const auto close = nextQuote(keyEnd + 2);
            if (!close)
                return std::nullopt;
            return Match{keyEnd + 2, *close, *close + 1};
        });
    }

private:
    std::optional<std::size_t> nextQuote(std::size_t from) {
        // Once a search from some position found no quote, none exists at or after it, so later
        // searches from there answer at once; this keeps many unterminated values from being
        // rescanned.
        if (from >= noQuoteFrom_)
            return std::nullopt;
        const auto quote = text_.find('"', from);
        if (quote == std::string_view::npos) {
            noQuoteFrom_ = from;
            return std::nullopt;
        }
        return quote;
    }

    std::string_view text_;
    std::size_t noQuoteFrom_ = std::string_view::npos;
};

/// Key=value
std::optional<Match> queryItemAt(std::string_view text, std::size_t at) {
    if (!atWordBoundary(text, at))
        return std::nullopt;
    return matchAfterKey(text, at, [text](std::size_t keyEnd) -> std::optional<Match> {
        if (keyEnd >= text.size() || text[keyEnd] != '=')
            return std::nullopt;
        std::size_t end = keyEnd + 1;
        while (end < text.size() && !endsQueryValue(text[end]))
            ++end;
        // An empty value is rejected: this is why pw="***" left by rule 2 is not matched again, as
        // its first value byte is a quote, which ends the value at once.
        if (end == keyEnd + 1)
            return std::nullopt;
        // "?token=abc&x=1" becomes "?token=***&x=1"; no closing character is skipped, so end
        // equals valueEnd.
        return Match{keyEnd + 1, end, end};
    });
}

/// Key: value
std::optional<Match> headerLineAt(std::string_view text, std::size_t at) {
    if (!atWordBoundary(text, at))
        return std::nullopt;
    return matchAfterKey(text, at, [text](std::size_t keyEnd) -> std::optional<Match> {
        // White space is allowed before the colon too: "Token : abc" becomes "Token : ***".
        const std::size_t colon = skipWhiteSpace(text, keyEnd);
        if (colon >= text.size() || text[colon] != ':')
            return std::nullopt;
        const std::size_t value = skipWhiteSpace(text, colon + 1);
        // A quoted value is left to the JSON and header-parameter rules.
        if (value >= text.size() || text[value] == '"')
            return std::nullopt;
        std::size_t end = value;
        while (end < text.size() && !endsHeaderValue(text[end]))
            ++end;
        if (end == value)
            return std::nullopt;
        return Match{value, end, end};
    });
}

} // namespace

std::string redactSecrets(std::string_view text) {
    // Each pass reads the previous pass's output; the lambdas below refer to those local strings,
    // which live until the function returns.
    const std::string members = masked(text, JsonMemberRule(text));
    const std::string parameters = masked(members, HeaderParameterRule(members));
    const std::string queryItems = masked(parameters, [&](std::size_t at) { return queryItemAt(parameters, at); });
    return masked(queryItems, [&](std::size_t at) { return headerLineAt(queryItems, at); });
}

} // namespace quro::platform
