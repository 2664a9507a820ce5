// The list of item download states the page receives: what each state carries, which paths are
// listed, and when a list is sent.
#include "sync/ItemDownloadStates.h"
#include "sync/DownloadFailureReason.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quro {
namespace {

// Every script ItemDownloadStates sends is this prefix, a JSON list, and ");}".
const std::string kHead = "if(window.LocalSync){window.LocalSync.onItemStates(";

struct Recorder {
    std::vector<std::string> scripts;
    json::Value last() const {
        const auto& script = scripts.back();
        EXPECT_TRUE(script.starts_with(kHead)) << script;
        EXPECT_TRUE(script.ends_with(");}")) << script;
        // The length drops the prefix and the three characters of ");}", leaving only the JSON
        // list to parse.
        return json::Value::parse(script.substr(kHead.size(), script.size() - kHead.size() - 3));
    }
};

// One case per state: calls drives a fresh ItemDownloadStates, and list is the JSON both the last
// script and list() must equal.
struct StateCase {
    const char* name;
    std::function<void(ItemDownloadStates&)> calls;
    json::Value list;
};

TEST(ItemDownloadStates, EachStateCarriesWhatThePageShowsForIt) {
    const std::vector<StateCase> cases = {
        {"queued", [](ItemDownloadStates& s) { s.track("s1", "i1", "/a.mkv"); },
         json::Value::parse(R"x([{"serverId":"s1","itemId":"i1","state":"queued"}])x")},
        {"downloading, in whole percents",
         [](ItemDownloadStates& s) {
             s.track("s1", "i1", "/a.mkv");
             // 42.7 is listed as 42: percents are truncated, not rounded.
             s.progress("/a.mkv", 42.7);
         },
         json::Value::parse(R"x([{"serverId":"s1","itemId":"i1","state":"downloading","percent":42}])x")},
        {"retrying keeps its share, since when and why",
         [](ItemDownloadStates& s) {
             s.track("s1", "i1", "/a.mkv");
             s.progress("/a.mkv", 27.0);
             // Going to retrying keeps the 27 reached so far and adds the fixed clock's time and
             // the reason.
             s.retrying("/a.mkv", "The server did not answer");
         },
         json::Value::parse(
             R"x([{"serverId":"s1","itemId":"i1","state":"retrying","percent":27,"since":1765000000000,"reason":"The server did not answer"}])x")},
        {"bytes again after a wait",
         [](ItemDownloadStates& s) {
             s.track("s1", "i1", "/a.mkv");
             s.retrying("/a.mkv", "The server did not answer");
             // Fresh progress after a wait returns to downloading and drops since and reason.
             s.progress("/a.mkv", 30.0);
         },
         json::Value::parse(R"x([{"serverId":"s1","itemId":"i1","state":"downloading","percent":30}])x")},
        {"tried again after failing for want of space",
         [](ItemDownloadStates& s) {
             s.track("s1", "i1", "/a.mkv");
             s.failed("/a.mkv", "Not enough free space on the disk");
             // tryingAgain turns a failed item back into queued with no percent or reason. The
             // next case shows it leaves a moving download unchanged.
             s.tryingAgain("/a.mkv");
         },
         json::Value::parse(R"x([{"serverId":"s1","itemId":"i1","state":"queued"}])x")},
        {"tried again while moving",
         [](ItemDownloadStates& s) {
             s.track("s1", "i1", "/a.mkv");
             s.progress("/a.mkv", 30.0);
             s.tryingAgain("/a.mkv");
         },
         json::Value::parse(R"x([{"serverId":"s1","itemId":"i1","state":"downloading","percent":30}])x")},
        {"failed with its reason",
         [](ItemDownloadStates& s) {
             s.track("s1", "i1", "/a.mkv");
             s.failed("/a.mkv", "The server no longer has this file (HTTP 404)");
         },
         json::Value::parse(
             R"x([{"serverId":"s1","itemId":"i1","state":"failed","since":1765000000000,"reason":"The server no longer has this file (HTTP 404)"}])x")},
        {"done",
         [](ItemDownloadStates& s) {
             s.track("s1", "i1", "/a.mkv");
             s.done("/a.mkv");
         },
         json::Value::parse(R"x([{"serverId":"s1","itemId":"i1","state":"done"}])x")},
        {"a new download of a failed item is queued again",
         [](ItemDownloadStates& s) {
             s.track("s1", "i1", "/a.mkv");
             s.failed("/a.mkv", "gone");
             // Tracking a failed path again starts it over as queued.
             s.track("s1", "i1", "/a.mkv");
         },
         json::Value::parse(R"x([{"serverId":"s1","itemId":"i1","state":"queued"}])x")},
        {"a download found after a restart keeps what the manager said of it",
         [](ItemDownloadStates& s) {
             // retrying arrives before any ids are known. identify attaches s2 and i9 later,
             // keeping the state, and the percent shows as 0 since none was reported.
             s.retrying("/a.mkv", "The server did not answer");
             s.identify("s2", "i9", "/a.mkv");
         },
         json::Value::parse(
             R"x([{"serverId":"s2","itemId":"i9","state":"retrying","percent":0,"since":1765000000000,"reason":"The server did not answer"}])x")},
        {"paths without an item are not listed, removed ones go",
         [](ItemDownloadStates& s) {
             s.track("s1", "i1", "/a.mkv");
             s.track("s1", "i2", "/b.mkv");
             // Progress for a path that was never tracked is not listed.
             s.progress("/artwork.jpg", 50.0);
             s.remove("/a.mkv");
         },
         json::Value::parse(R"x([{"serverId":"s1","itemId":"i2","state":"queued"}])x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        // The first argument receives each script sent. The second supplies the time in
        // milliseconds, fixed here so "since" can be matched exactly.
        ItemDownloadStates states([&](const std::string& script) { recorder.scripts.push_back(script); },
                                  [] { return std::int64_t{1765000000000}; });
        c.calls(states);
        ASSERT_FALSE(recorder.scripts.empty());
        EXPECT_EQ(recorder.last(), c.list);
        // The last script sent and list() must agree, so the page never holds a list other than
        // the current one.
        EXPECT_EQ(states.list(), c.list);
    }
}

// The first script comes from track and the second from the change to downloading. After that, a
// new percent alone is held until publish.
TEST(ItemDownloadStates, AShareAloneWaitsForPublishAndAnUnchangedListIsSentOnlyWhenAskedFor) {
    Recorder recorder;
    ItemDownloadStates states([&](const std::string& script) { recorder.scripts.push_back(script); });
    states.track("s1", "i1", "/a.mkv");
    states.progress("/a.mkv", 1.0);
    EXPECT_EQ(recorder.scripts.size(), 2u) << "the change to downloading is sent at once";
    for (int percent = 2; percent < 50; ++percent)
        states.progress("/a.mkv", percent);
    EXPECT_EQ(recorder.scripts.size(), 2u) << "every write's share was sent";
    // publish sends the latest percent, 49, once.
    states.publish();
    ASSERT_EQ(recorder.scripts.size(), 3u);
    EXPECT_EQ(recorder.last()[0]["percent"], 49);
    states.publish();
    // 49.9 truncates to 49, so the list is unchanged and neither publish around it sends. send()
    // sends regardless.
    states.progress("/a.mkv", 49.9);
    states.publish();
    EXPECT_EQ(recorder.scripts.size(), 3u) << "an unchanged list was sent again";
    states.send();
    EXPECT_EQ(recorder.scripts.size(), 4u) << "the page's question went unanswered";
}

TEST(ItemDownloadStates, AFailureInTheSameWordsAsTheLastIsSentAsANewOne) {
    Recorder recorder;
    // The clock stands still: two failures within one millisecond still differ.
    ItemDownloadStates states([&](const std::string& script) { recorder.scripts.push_back(script); },
                              [] { return std::int64_t{1765000000000}; });
    states.track("s1", "i1", "/a.mkv");
    states.failed("/a.mkv", "Not enough free space on the disk");
    ASSERT_EQ(recorder.scripts.size(), 2u);
    const auto first = recorder.last()[0]["since"];
    // The second failure's since must exceed the first despite the fixed clock. That makes the
    // list differ, so it is sent as a new failure.
    states.failed("/a.mkv", "Not enough free space on the disk");
    ASSERT_EQ(recorder.scripts.size(), 3u) << "the second failure was not sent";
    EXPECT_EQ(recorder.last()[0]["state"], "failed");
    EXPECT_GT(recorder.last()[0]["since"].get<std::int64_t>(), first.get<std::int64_t>());
}

// Hostile ids must arrive at the page as JSON string values. The raw "</script>" never appears in
// the script, yet both ids parse back unchanged.
TEST(ItemDownloadStates, OutsideTextReachesThePageOnlyAsAQuotedValue) {
    Recorder recorder;
    ItemDownloadStates states([&](const std::string& script) { recorder.scripts.push_back(script); });
    states.track("s1\");alert(1);//", "</script><b>", "/a.mkv");
    ASSERT_EQ(recorder.scripts.size(), 1u);
    EXPECT_EQ(recorder.scripts[0].find("</script>"), std::string::npos);
    EXPECT_EQ(recorder.last()[0]["serverId"], "s1\");alert(1);//");
    EXPECT_EQ(recorder.last()[0]["itemId"], "</script><b>");
}

// An error code and its detail text, paired with the words the page must show for them.
struct ReasonCase {
    platform::HttpErrorCode code;
    std::string detail;
    std::string reason;
};

// For badServerResponse the reason carries an HTTP status from the detail, and other detail gives
// a generic sentence. The "technical" text never appears in a reason.
TEST(DownloadFailureReason, EveryFailureIsSaidInWordsAPersonUnderstands) {
    using platform::HttpErrorCode;
    const std::vector<ReasonCase> errors = {
        {HttpErrorCode::cannotConnectToHost, "", "The server did not answer"},
        {HttpErrorCode::networkConnectionLost, "", "The connection to the server was lost"},
        {HttpErrorCode::timedOut, "", "The server stopped sending"},
        {HttpErrorCode::cannotFindHost, "", "The server's address could not be found"},
        {HttpErrorCode::badServerResponse, "HTTP 503", "The server had a problem (HTTP 503)"},
        {HttpErrorCode::badServerResponse, "ranges that do not fit", "The server's answer could not be used"},
        {HttpErrorCode::cannotWriteToFile, "", "The file could not be written; the disk may be full"},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(downloadFailureReason(platform::HttpError{c.code, "technical", c.detail, std::nullopt}), c.reason);
    }
    const std::vector<std::pair<int, std::string>> statuses = {
        {404, "The server no longer has this file (HTTP 404)"},
        {410, "The server no longer has this file (HTTP 410)"},
        {401, "The server refused the download; signing in again may help (HTTP 401)"},
        {400, "The server refused the download (HTTP 400)"},
        {500, "The server had a problem (HTTP 500)"},
        {204, "The server sent no file (HTTP 204)"},
    };
    // The status-only overload: 404 and 410 share one wording, and 401 adds the sign-in hint that
    // 400 lacks.
    for (const auto& [status, reason] : statuses)
        EXPECT_EQ(downloadFailureReason(status), reason);
}

} // namespace
} // namespace quro
