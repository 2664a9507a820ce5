/*
 * Checks redactSecrets, which replaces secret values with *** in log text while leaving the
 * surrounding text as it was. Four forms are covered: URL query items, quoted header parameters,
 * header lines and JSON string members, with keys matched in any letter case. The boundary cases
 * show when a form is left untouched. The megabyte cases show that long values are masked whole
 * and that long unclosed values come back unchanged.
 */
#include "platform/SecretRedaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quro::platform {
namespace {

struct RedactionCase {
    const char* label;
    std::string input;
    std::string expected;
};

// Runs every case through redactSecrets and labels a failure with the case's label.
void expectAll(const std::vector<RedactionCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(redactSecrets(c.input), c.expected);
    }
}

// Words such as Tokenizer and a device id are left as they are, showing that a key needs one of
// the recognised forms to be masked.
TEST(SecretRedaction, SecretsAreMaskedWhereverTheyAppear) {
    expectAll({
        {"query item", "Getting response from https://h/quro/Items?api_key=abc123&UserId=u1",
         "Getting response from https://h/quro/Items?api_key=***&UserId=u1"},
        {"query item before a fragment", "https://h/Videos/1/stream?Static=true&api_key=abc#t=5",
         "https://h/Videos/1/stream?Static=true&api_key=***#t=5"},
        {"key in another case", "https://h/socket?ApiKey=k1&deviceId=d", "https://h/socket?ApiKey=***&deviceId=d"},
        {"query item at the end", "https://h/x?access_token=t0k3n", "https://h/x?access_token=***"},
        {"header parameter", R"(X-Quro-Authorization: Quro UserId="u1", Client="c", Token="s3cret")",
         R"(X-Quro-Authorization: Quro UserId="u1", Client="c", Token="***")"},
        {"header line", "X-Quro-Token: s3cret", "X-Quro-Token: ***"},
        {"JSON members", R"({"Servers":[{"AccessToken":"abc","Id":"s1"}],"ConnectAccessToken":"def"})",
         R"({"Servers":[{"AccessToken":"***","Id":"s1"}],"ConnectAccessToken":"***"})"},
        {"JSON member with an escaped quote", R"({"AccessToken" : "a\"b"})", R"({"AccessToken" : "***"})"},
        {"password member", R"({"Password":"hunter2","Username":"bob"})", R"({"Password":"***","Username":"bob"})"},
        {"push token", "push token received pushToken=fcm:APA91b", "push token received pushToken=***"},
        {"words that only look like keys", "Tokenizer ready; api is up", "Tokenizer ready; api is up"},
        {"device id", "DeviceId 0D8F5E2A-1B7C-4C2F-9E3A-5B6C7D8E9F00", "DeviceId 0D8F5E2A-1B7C-4C2F-9E3A-5B6C7D8E9F00"},
    });
}

// A key preceded by a letter is not matched, but one after a hyphen is. An empty query value stays
// empty, while an empty quoted header value becomes ***. Several values are left unchanged: one
// missing its closing quote, a quoted header-line value, a JSON number, a key that only ends like
// one, and a JSON string broken by an escaped line feed.
TEST(SecretRedaction, RulesKeepTheirBoundaries) {
    expectAll({
        {"key inside a word", "mytoken=abc devicepw=x", "mytoken=abc devicepw=x"},
        {"key after a hyphen", "my-token=abc", "my-token=***"},
        {"key letters in any case", "ToKeN=abc PW=b aPi_KeY=c", "ToKeN=*** PW=*** aPi_KeY=***"},
        {"mixed-case key alone", "ToKeN=abc", "ToKeN=***"},
        {"every key", "api_key=1 apikey=2 access_token=3 accesstoken=4 connectaccesstoken=5 token=6 "
                      "x-quro-token=7 password=8 pw=9 pushtoken=10 push_token=11 registrationtoken=12 "
                      "fcmtoken=13 devicetoken=14",
         "api_key=*** apikey=*** access_token=*** accesstoken=*** connectaccesstoken=*** token=*** "
         "x-quro-token=*** password=*** pw=*** pushtoken=*** push_token=*** registrationtoken=*** "
         "fcmtoken=*** devicetoken=***"},
        {"query value ends", "token=a&b token=c#d token=e'f token=g,h token=i;j token=k\tl",
         "token=***&b token=***#d token=***'f token=***,h token=***;j token=***\tl"},
        {"empty query value", "token=&x=1", "token=&x=1"},
        {"header parameter with an empty value", R"(Token="", Client="c")", R"(Token="***", Client="c")"},
        {"header parameter without its closing quote", R"(Token="abc)", R"(Token="abc)"},
        {"header parameter over a line feed", "Token=\"a\nb\"", "Token=\"***\""},
        {"header line keeps its white space", "Token \t:  abc,next", "Token \t:  ***,next"},
        {"header line with a quoted value", R"(Token: "abc")", R"(Token: "abc")"},
        {"header line without a value", "Token: ;", "Token: ;"},
        {"JSON member with escapes", R"({"pw":"a\\\"b\u0041","x":1})", R"({"pw":"***","x":1})"},
        {"JSON member over white space", "{\"token\"\n:\t\"abc\"}", "{\"token\"\n:\t\"***\"}"},
        {"JSON member without its closing quote", R"({"AccessToken":"abc)", R"({"AccessToken":"abc)"},
        {"JSON member with an escaped line feed", "{\"token\":\"a\\\nb\"}", "{\"token\":\"a\\\nb\"}"},
        {"JSON member whose key only ends like one", R"({"MyToken":"abc"})", R"({"MyToken":"abc"})"},
        {"JSON number is no string", R"({"token":123})", R"({"token":123})"},
        {"JSON member then a query item", R"({"token":"a"} api_key=b)", R"({"token":"***"} api_key=***)"},
    });
}

// Each one-mebibyte value must be replaced in full. The escapes string repeats an escaped quote
// and an escaped backslash 2^18 times, making 1 MiB of text in which no quote ends the member
// before the final one.
TEST(SecretRedaction, MegabyteSecretsAreMaskedWhole) {
    const std::string secret(1 << 20, 'x');
    std::string escapes;
    for (int i = 0; i < (1 << 18); ++i)
        escapes += "\\\"\\\\";
    expectAll({
        {"JSON member", R"({"AccessToken":")" + secret + R"("})", R"({"AccessToken":"***"})"},
        {"query item", "https://h/x?token=" + secret + "&a=1", "https://h/x?token=***&a=1"},
        {"header parameter", R"(Token=")" + secret + "\"", R"(Token="***")"},
        {"header line", "X-Quro-Token: " + secret, "X-Quro-Token: ***"},
        {"JSON member of escapes", R"({"token":")" + escapes + R"("})", R"({"token":"***"})"},
    });
}

// Each input lacks a usable end: 2^18 escaped quotes with no closing quote, a value whose quote
// follows an escaped line feed, and a header parameter with no closing quote.
TEST(SecretRedaction, MegabyteLinesThatNeverCloseAreLeftAsTheyAre) {
    std::string escapedQuotes;
    for (int i = 0; i < (1 << 18); ++i)
        escapedQuotes += "\\\"";
    std::vector<RedactionCase> cases = {
        {"JSON member of escaped quotes", R"({"AccessToken":")" + escapedQuotes, ""},
        {"JSON member ended by an escaped line feed", R"({"token":")" + std::string(1 << 20, 'x') + "\\\n\"}", ""},
        {"header parameter", R"(Token=")" + std::string(1 << 20, 'x'), ""},
    };
    // Setting each expectation to its own input states that the output must equal the input.
    for (auto& c : cases)
        c.expected = c.input;
    expectAll(cases);
}

} // namespace
} // namespace quro::platform
