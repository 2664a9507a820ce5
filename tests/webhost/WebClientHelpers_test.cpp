// The web client's pure helpers (www/app/util.js), evaluated in JavaScriptCore as the page's
// engine runs them: server URLs, addresses, the authorization header, times, item links, the grid,
// downloaded artwork.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

/// util.js loaded into a context of its own through a one-line module loader.
class PageHelpers {
public:
    // Creates the context the helpers live in for the object's whole lifetime; the destructor
    // releases it.
    PageHelpers() : context_(jsc_context_new()) {
        // A minimal loader: define stores the factory's result under its name, and with two
        // arguments the second is the factory (factory || dependencies). It has to exist before
        // util.js runs, since that file calls define.
        run("var modules = {}; function define(name, dependencies, factory) {"
            " modules[name] = (factory || dependencies)(); } var util;");
        // The directory comes from QURO_TEST_WWW. If the file cannot be read, source stays empty
        // and util ends up undefined, so every check below reports an "exception:" text instead of
        // its value.
        std::ifstream file(std::string(QURO_TEST_WWW) + "/app/util.js");
        std::stringstream source;
        source << file.rdbuf();
        run(source.str());
        // util.js registers under the name util; this makes it a global the expressions can name.
        run("util = modules.util;");
    }
    // The context is owned here, so copies are refused below to keep it from being released twice.
    ~PageHelpers() { g_object_unref(context_); }
    PageHelpers(const PageHelpers&) = delete;
    PageHelpers& operator=(const PageHelpers&) = delete;

    /// The value of `expression` as JSON text ("undefined" when it has none); the exception's
    /// text when it throws.
    std::string json(const std::string& expression) {
        // The expression goes inside a function so its var cannot leak between checks.
        // JSON.stringify(undefined) yields undefined, not a string, which run would turn into "",
        // so undefined is named explicitly.
        return run("(function () { var value = " + expression +
                   "; return value === undefined ? 'undefined' : JSON.stringify(value); })()");
    }

private:
    std::string run(const std::string& code) {
        // The length is passed, so the whole std::string is evaluated without relying on a
        // terminating NUL.
        JSCValue* value = jsc_context_evaluate(context_, code.c_str(), static_cast<gssize>(code.size()));
        std::string text;
        // An exception wins over any value and is cleared, so the next evaluation does not see it
        // again.
        if (JSCException* exception = jsc_context_get_exception(context_)) {
            text = std::string("exception: ") + jsc_exception_get_message(exception);
            jsc_context_clear_exception(context_);
        } else if (value && jsc_value_is_string(value)) {
            gchar* raw = jsc_value_to_string(value);
            text = raw;
            g_free(raw);
        }
        // evaluate can come back with no value, so only what came back is released.
        if (value)
            g_object_unref(value);
        return text;
    }

    JSCContext* context_;
};

struct Case {
    const char* expression;
    const char* expected;
};

// SCOPED_TRACE puts the expression into every failure message, since many cases share one test.
void check(PageHelpers& helpers, std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(helpers.json(c.expression), c.expected);
    }
}

// "/quro/" is added after the base unless the base already ends in it, in any letter case and with
// or without a trailing slash, and a leading slash on the path is not doubled. Empty, null and
// undefined query values are left out while 0 stays. Values are percent-encoded ("a&b c" →
// a%26b%20c) but the path is not, and an array is joined with commas before encoding (a%2Cb).
TEST(WebClientHelpers, ServerUrlsGoUnderQuroAndCarryOnlySetQueryValuesEncoded) {
    PageHelpers helpers;
    check(helpers, {
        {"util.buildUrl('http://h:8096', 'Users/u 1/Items', {ParentId: 'a&b c', StartIndex: 0, Limit: 100,"
         " SearchTerm: '', UserId: null, Fields: undefined})",
         R"("http://h:8096/quro/Users/u 1/Items?ParentId=a%26b%20c&StartIndex=0&Limit=100")"},
        {"util.buildUrl('https://h/quro/', '/system/info/public', {format: 'json'})",
         R"("https://h/quro/system/info/public?format=json")"},
        {"util.buildUrl('http://h/media', 'Sync/Jobs')", R"("http://h/media/quro/Sync/Jobs")"},
        {"util.buildUrl('http://h/QURO', 'x', {Ids: ['a', 'b']})", R"("http://h/QURO/x?Ids=a%2Cb")"},
    });
}

// The typed text is trimmed, scheme and host are lowercased but not the path, a trailing slash
// goes, and http is assumed when no scheme is typed, also for a bracketed IPv6 literal and for
// localhost. Other schemes, empty text, a missing host, user information and a port above 65535
// come back as an error text instead of an address.
TEST(WebClientHelpers, TypedAddressesBecomeBaseUrlsAndOtherSchemesAreRefused) {
    PageHelpers helpers;
    check(helpers, {
        {"util.normaliseAddress('192.168.1.20:8096')", R"({"address":"http://192.168.1.20:8096"})"},
        {"util.normaliseAddress('  HTTPS://Media.Example.com/base/  ')", R"({"address":"https://media.example.com/base"})"},
        {"util.normaliseAddress('http://[::1]:8096/')", R"({"address":"http://[::1]:8096"})"},
        {"util.normaliseAddress('ftp://example.com')", R"({"error":"Only http and https addresses can be used."})"},
        {"util.normaliseAddress('javascript:alert(1)')", R"({"error":"Only http and https addresses can be used."})"},
        {"util.normaliseAddress('')", R"({"error":"Type the address of your server."})"},
        {"util.normaliseAddress('localhost:8096')", R"({"address":"http://localhost:8096"})"},
        {"util.normaliseAddress('http://')", R"({"error":"That is not a valid address."})"},
        {"util.normaliseAddress('http://user@h')", R"({"error":"That is not a valid address."})"},
        {"util.normaliseAddress('http://h:70000')", R"({"error":"That is not a valid address."})"},
    });
}

// The device name is percent-encoded, spaces and non-ASCII alike, while the apostrophe and "&"
// stay. A double quote is removed from the device id and a non-ASCII character from the token. The
// client name is sent as given, and an empty token still ends the value with "Token=".
TEST(WebClientHelpers, TheAuthorizationHeaderNamesTheDeviceAsTheNativeClientDoes) {
    PageHelpers helpers;
    check(helpers, {
        {"util.authorizationValue({deviceName: \"Bob's PC & \\u00e9\", deviceId: 'd\"1', appVersion: '1.0',"
         " appName: 'Quro for iOS'}, '')",
         R"("Corvandel Device=Bob's%20PC%20&%20%C3%A9,DeviceId=d1,Version=1.0,Client=Quro for iOS,Token=")"},
        {"util.authorizationValue({deviceName: 'vm', deviceId: 'D', appVersion: '2', appName: 'A'}, 't\\u2019k')",
         R"("Corvandel Device=vm,DeviceId=D,Version=2,Client=A,Token=tk")"},
    });
}

// Only a parameter named exactly api_key, in any letter case, has its value replaced by ***; the
// rest of the query and the fragment stay, and a longer name that ends in api_key is left alone.
TEST(WebClientHelpers, SecretsInAUrlAreMaskedForLogs) {
    PageHelpers helpers;
    check(helpers, {
        {"util.redactUrl('http://h/quro/Videos/1/stream?static=true&api_key=s3cret&DeviceId=d')",
         R"("http://h/quro/Videos/1/stream?static=true&api_key=***&DeviceId=d")"},
        {"util.redactUrl('http://h/x?API_KEY=a&b=1#f')", R"("http://h/x?API_KEY=***&b=1#f")"},
        {"util.redactUrl('http://h/x?my_api_key=kept')", R"("http://h/x?my_api_key=kept")"},
    });
}

// formatTime takes milliseconds and rounds down: 59999 → 0:59, and from an hour on it shows hours
// (6120000 → 1:42:00); negative and NaN give 0:00. formatRunTime takes ticks, 10,000 per
// millisecond, so 600000000 is one minute and 102 of them read "1 h 42 min"; 0 gives "". ticksToMs
// divides by 10,000 (12000000000 → 1200000), and resumePositionMs reads the same from UserData, 0
// when absent.
TEST(WebClientHelpers, TimesReadLikeAPlayerAndRunTimesLikeAListing) {
    PageHelpers helpers;
    check(helpers, {
        {"util.formatTime(0)", R"("0:00")"},
        {"util.formatTime(59999)", R"("0:59")"},
        {"util.formatTime(61000)", R"("1:01")"},
        {"util.formatTime(3599999)", R"("59:59")"},
        {"util.formatTime(3600000)", R"("1:00:00")"},
        {"util.formatTime(6120000)", R"("1:42:00")"},
        {"util.formatTime(-5000)", R"("0:00")"},
        {"util.formatTime(NaN)", R"("0:00")"},
        {"util.formatRunTime(0)", R"("")"},
        {"util.formatRunTime(102 * 600000000)", R"("1 h 42 min")"},
        {"util.formatRunTime(44 * 600000000)", R"("44 min")"},
        {"util.ticksToMs(12000000000)", "1200000"},
        {"util.resumePositionMs({UserData: {PlaybackPositionTicks: 12000000000}})", "1200000"},
        {"util.resumePositionMs({})", "0"},
    });
}

// The local hour and minute, zero-padded, with seconds dropped (9:05:59 → 09:05). NaN, undefined,
// a number written as a string and a value past the largest time a JavaScript Date can hold
// (8.64e15 ms) all give "".
TEST(WebClientHelpers, AMomentReadsAsItsTimeOfDayAndWhatIsNoMomentAsNothing) {
    PageHelpers helpers;
    check(helpers, {
        {"util.clockTime(new Date(2026, 11, 15, 9, 5, 59).getTime())", R"("09:05")"},
        {"util.clockTime(new Date(2026, 11, 15, 23, 59).getTime())", R"("23:59")"},
        {"util.clockTime(new Date(2026, 11, 15, 0, 0).getTime())", R"("00:00")"},
        {"util.clockTime(NaN)", R"("")"},
        {"util.clockTime(undefined)", R"("")"},
        {"util.clockTime('1765803600000')", R"("")"},
        {"util.clockTime(8.64e15 + 1)", R"("")"},
    });
}

// The page's own progress reports pass the throttle of the native client's: last = the last report
// that went out {atMs, positionMs}, then now, the position and the event.
TEST(WebClientHelpers, ProgressReportsGoOutAtMostEveryTenSecondsUnlessTheyJumpOrSaySomethingElse) {
    // With no earlier report one is always due. Otherwise a report is due 10,000 ms after the last
    // one (9,999 is not), or when the position ran ahead of the clock: 25,000 ms of position in
    // 5,000 ms of time. Going back 60,000 ms in 1,000 ms is not due, nor is a clock earlier than
    // the last report. Pause and unpause are due at once.
    PageHelpers helpers;
    check(helpers, {
        {"util.progressReportDue(null, 5000, 5000, 'timeupdate')", "true"},
        {"util.progressReportDue({atMs: 0, positionMs: 0}, 5000, 5000, 'timeupdate')", "false"},
        {"util.progressReportDue({atMs: 0, positionMs: 0}, 5000, 25000, 'timeupdate')", "true"},
        {"util.progressReportDue({atMs: 0, positionMs: 0}, 9999, 9999, 'timeupdate')", "false"},
        {"util.progressReportDue({atMs: 0, positionMs: 0}, 10000, 10000, 'timeupdate')", "true"},
        {"util.progressReportDue({atMs: 0, positionMs: 60000}, 1000, 0, 'timeupdate')", "false"},
        {"util.progressReportDue({atMs: 0, positionMs: 0}, 100, 100, 'pause')", "true"},
        {"util.progressReportDue({atMs: 0, positionMs: 0}, 100, 100, 'unpause')", "true"},
        {"util.progressReportDue({atMs: 5000, positionMs: 30000}, 4000, 29000, 'timeupdate')", "false"},
    });
}

// The scheme must be lowercase "quro" and the host "items", with or without a trailing slash; host
// and parameter names match in any case. Values are percent-decoded, a repeated parameter keeps
// its last value, and a link lacking either id gives null.
TEST(WebClientHelpers, ItemLinksNeedTheExactSchemeAndBothIds) {
    PageHelpers helpers;
    check(helpers, {
        {"util.parseItemLink('quro://Items?ItemId=a%20b&ServerId=s')", R"({"itemId":"a b","serverId":"s"})"},
        {"util.parseItemLink('quro://items/?itemid=1&itemid=2&serverid=s')", R"({"itemId":"2","serverId":"s"})"},
        {"util.parseItemLink('QURO://items?itemid=a&serverid=s')", "null"},
        {"util.parseItemLink('quro://items?itemid=a')", "null"},
        {"util.parseItemLink('quro://albums?itemid=a&serverid=s')", "null"},
    });
}

// The order is the item's Primary, else the album's Primary, then the series' Primary, the
// parent's Thumb and the item's own Thumb. Each id is encoded as one path segment ("a b?#%" →
// a%20b%3F%23%25). An item without ImageTags gives none, and so does null.
TEST(WebClientHelpers, DownloadedArtworkIsAskedOfOurDocumentsRouteWithEachIdAsOneEncodedName) {
    PageHelpers helpers;
    check(helpers, {
        {"util.localPictureUrls({Id: 'm1', ImageTags: {Primary: 't'}})", R"(["/Documents/images/m1_Primary_0"])"},
        {"util.localPictureUrls({Id: 't1', ImageTags: {}, AlbumId: 'a1', AlbumPrimaryImageTag: 'x'})",
         R"(["/Documents/images/a1_Primary_0"])"},
        {"util.localPictureUrls({Id: 'e1', ImageTags: {Primary: 't', Thumb: 'u'}, SeriesId: 's1',"
         " SeriesPrimaryImageTag: 'x', ParentThumbItemId: 'p1', ParentThumbImageTag: 'y'})",
         R"(["/Documents/images/e1_Primary_0","/Documents/images/s1_Primary_0","/Documents/images/p1_Thumb_0",)"
         R"("/Documents/images/e1_Thumb_0"])"},
        {"util.localPictureUrls({Id: 'e1', SeriesId: 's1'})", "[]"},
        // The route decodes once and refuses "..": an id can only name a file below Documents.
        {"util.localPictureUrls({Id: '../../etc/x', ImageTags: {Primary: 't'}})",
         R"(["/Documents/images/..%2F..%2Fetc%2Fx_Primary_0"])"},
        {"util.localPictureUrls({Id: 'a b?#%', ImageTags: {Primary: 't'}})", R"(["/Documents/images/a%20b%3F%23%25_Primary_0"])"},
        {"util.localPictureUrls(null)", "[]"},
    });
}

TEST(WebClientHelpers, AStoredPictureIsTypedByItsFirstBytesAndAnythingElseIsNone) {
    PageHelpers helpers;
    // Defines codes on the global object, turning a string into its character codes; the value of
    // this call is not checked.
    helpers.json("(this.codes = function (text) {"
                 " return Array.prototype.map.call(text, function (c) { return c.charCodeAt(0); }); })");
    // The first eight-byte prefix is typed image/png, while its first four bytes alone are not. A
    // RIFF file counts only with WEBP at offset 8. SVG is found after an XML declaration, comments
    // and a doctype, but not inside html, nor in a tag name that only starts with svg. An empty
    // array is null.
    check(helpers, {
        {"util.pictureType([0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0])", R"("image/png")"},
        {"util.pictureType([0xFF, 0xD8, 0xFF, 0xE0])", R"("image/jpeg")"},
        {"util.pictureType([0x89, 0x50, 0x4E, 0x47])", "null"},
        {"util.pictureType(codes('GIF89a...'))", R"("image/gif")"},
        {R"(util.pictureType(codes('RIFF\u0000\u0000\u0000\u0000WEBPVP8 ')))", R"("image/webp")"},
        {R"(util.pictureType(codes('RIFF\u0000\u0000\u0000\u0000WAVEfmt ')))", "null"},
        {R"(util.pictureType(codes('<svg xmlns="http://www.w3.org/2000/svg"/>')))", R"("image/svg+xml")"},
        {R"(util.pictureType(codes('\n<?xml version="1.0"?>\n<!-- a -->\n<!DOCTYPE svg PUBLIC "x">\n<svg>')))",
         R"("image/svg+xml")"},
        {"util.pictureType(codes('<html><svg></svg></html>'))", "null"},
        {"util.pictureType(codes('<svgfoo>'))", "null"},
        {"util.pictureType([])", "null"},
    });
}

// Read by position as scroll offset, view height, row height, row count and rows kept around: 34
// rows of 300 in a 600 view, 2 around. At 3000, rows 10 to 12 show and widen to 8–14. At 9900 they
// would reach 37 but stop at the last row, 33. No rows, or a row height of 0, give last −1:
// nothing to draw.
TEST(WebClientHelpers, TheGridKeepsOnlyTheRowsInViewAndAFewAround) {
    PageHelpers helpers;
    check(helpers, {
        {"util.visibleRows(0, 600, 300, 34, 2)", R"({"first":0,"last":4})"},
        {"util.visibleRows(3000, 600, 300, 34, 2)", R"({"first":8,"last":14})"},
        {"util.visibleRows(9900, 600, 300, 34, 2)", R"({"first":31,"last":33})"},
        {"util.visibleRows(0, 600, 300, 0, 2)", R"({"first":0,"last":-1})"},
        {"util.visibleRows(0, 600, 0, 10, 2)", R"({"first":0,"last":-1})"},
    });
}

// Every string in the reply, at any depth and in arrays, that is longer than the limit is cut to
// the limit and "…" added, so 4 gives "abcd…"; a string of exactly the limit stays. Numbers,
// booleans, null and empty arrays pass unchanged.
TEST(WebClientHelpers, EveryTextOfAReplyIsCutToAReadableLengthAndNothingElseChanges) {
    PageHelpers helpers;
    check(helpers, {
        {"util.readableTexts({Name: 'abcdefgh', Id: 'abc', RunTimeTicks: 123456789012, IsFolder: true, Tags: null}, 4)",
         R"({"Name":"abcd…","Id":"abc","RunTimeTicks":123456789012,"IsFolder":true,"Tags":null})"},
        {"util.readableTexts({Items: [{Name: 'abcde', Artists: ['abcd', 'abcdefg']}], TotalRecordCount: 1}, 4)",
         R"({"Items":[{"Name":"abcd…","Artists":["abcd","abcd…"]}],"TotalRecordCount":1})"},
        // A pair of surrogates (one character) is kept whole or left out whole.
        {"util.readableTexts('abc\\ud83c\\udfacde', 4)", R"("abc…")"},
        {"util.readableTexts('ab\\ud83c\\udfacde', 4)", R"("ab🎬…")"},
        {"util.readableTexts('abcd', 4)", R"("abcd")"},
        {"util.readableTexts([], 4)", "[]"},
        {"util.readableTexts(null, 4)", "null"},
        {"util.readableTexts(7, 4)", "7"},
    });
}

// JavaScriptCore's collector, run under ThreadSanitizer's interceptors, takes minutes over these
// replies; nothing here runs on another thread, so the other builds check them.
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// GCC defines __SANITIZE_THREAD__ and Clang answers __has_feature(thread_sanitizer); other
// compilers fall through to false.
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

// 100,000 nested arrays around one string, cut and unwrapped again to the same depth, must come
// back as "abcd…"; a 10 MiB name must come back as 4000 characters plus the ellipsis, 4001 in all.
TEST(WebClientHelpers, AReplyNestedPastAnyStackOrWithAHugeTextIsCutToo) {
    if (kUnderThreadSanitizer)
        GTEST_SKIP() << "too slow under ThreadSanitizer";
    PageHelpers helpers;
    check(helpers, {
        {"(function () { var deep = 'abcdefgh'; for (var i = 0; i < 100000; i++) deep = [deep];"
         " deep = util.readableTexts(deep, 4); for (var j = 0; j < 100000; j++) deep = deep[0]; return deep; })()",
         R"("abcd…")"},
        {"util.readableTexts({Name: 'x'.repeat(10 * 1024 * 1024)}, 4000).Name.length", "4001"},
    });
}

} // namespace
