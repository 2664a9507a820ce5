// Any bytes through the log's secret masking: it never fails, and on short texts it masks exactly
// what the regular expressions it replaced masked (kept here as the reference; they recurse once
// per character, so only short texts go through them).
#include "platform/SecretRedaction.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kReferenceLimit = 512;

std::string referenceMasking(std::string text) {
    struct Rule {
        std::regex pattern;
        const char* replacement;
    };
    static const std::vector<Rule> rules = [] {
        const std::string keys = "api_key|apikey|access_token|accesstoken|connectaccesstoken|token|x-quro-token|"
                                 "password|pw|pushtoken|push_token|registrationtoken|fcmtoken|devicetoken";
        const auto flags = std::regex::icase | std::regex::ECMAScript;
        return std::vector<Rule>{
            {std::regex("(\"(?:" + keys + ")\"\\s*:\\s*\")(?:[^\"\\\\]|\\\\.)*(\")", flags), "$1***$2"},
            {std::regex("(\\b(?:" + keys + ")=\")[^\"]*(\")", flags), "$1***$2"},
            {std::regex("(\\b(?:" + keys + ")=)[^&#\\s\"',;]+", flags), "$1***"},
            {std::regex("(\\b(?:" + keys + ")\\s*:\\s*)(?!\")[^\\s,;]+", flags), "$1***"},
        };
    }();
    for (const auto& rule : rules)
        text = std::regex_replace(text, rule.pattern, rule.replacement);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string result = quro::platform::redactSecrets(text);
    if (size <= kReferenceLimit) {
        const std::string expected = referenceMasking(std::string(text));
        if (result != expected) {
            std::fprintf(stderr, "masked:   %s\nexpected: %s\n", result.c_str(), expected.c_str());
            std::abort();
        }
    }
    return 0;
}
