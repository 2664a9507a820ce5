/*
 * Exercises a response cache kept in one folder. store writes an answer that lookup finds again
 * only for the same URL, authorization token and values of the fields named in Vary. Byte limits
 * drop the least recently used answers. Each test builds its cache over a fresh TestDataRoot, so a
 * second HttpCache on the same folder shows what survived on disk.
 */
#include "platform/HttpCache.h"

#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quro::platform {
namespace {

using testing::TestDataRoot;

// The token travels in the authorization field, so requests with different tokens count as
// different users to the cache.
HttpRequest asked(const std::string& url, const std::string& token = "token-a") {
    HttpRequest request(url);
    request.setValue("MediaBrowser Token=\"" + token + "\"", "X-Quro-Authorization");
    return request;
}

// A storable 200 with max-age 600 and a fixed receipt time, so that a lookup can check the time is
// read back exactly.
HttpCache::Entry answer(std::string body, std::vector<std::pair<std::string, std::string>> fields = {}) {
    HttpCache::Entry entry;
    entry.response.statusCode = 200;
    entry.response.url = "http://server/answered";
    entry.response.headers.add("Cache-Control", "max-age=600");
    for (auto& [name, value] : fields)
        entry.response.headers.add(name, value);
    entry.body = std::move(body);
    entry.receivedAt = HttpCacheClock::from_time_t(1'700'000'000);
    return entry;
}

class HttpCacheTest : public ::testing::Test {
protected:
    std::filesystem::path folder() const { return root.path() / "nsurlcache"; }

    TestDataRoot root;
};

TEST_F(HttpCacheTest, FindsAnAnswerOnlyForTheIdentityAndVaryValuesThatAskedForIt) {
    HttpCache cache(folder());
    auto request = asked("http://server/quro/Items/1");
    request.setValue("en", "Accept-Language");
    cache.store(request, answer("english", {{"Vary", "Accept-Language"}}));

    const auto found = cache.lookup(request);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->body, "english");
    EXPECT_EQ(found->response.valueForHTTPHeaderField("Vary"), "Accept-Language");
    EXPECT_EQ(found->receivedAt, HttpCacheClock::from_time_t(1'700'000'000));

    auto otherUser = asked("http://server/quro/Items/1", "token-b");
    otherUser.setValue("en", "Accept-Language");
    // The same URL and language under another token must miss.
    EXPECT_FALSE(cache.lookup(otherUser));
    auto otherLanguage = asked("http://server/quro/Items/1");
    otherLanguage.setValue("de", "Accept-Language");
    // Vary names Accept-Language, so a request carrying another value for it must miss.
    EXPECT_FALSE(cache.lookup(otherLanguage));
    EXPECT_FALSE(cache.lookup(asked("http://server/quro/Items/2")));
}

TEST_F(HttpCacheTest, KeepsItsAnswersAcrossARestartAndForgetsAFileThatDoesNotReadBackWhole) {
    {
        HttpCache cache(folder());
        cache.store(asked("http://server/a"), answer(std::string(1000, 'a')));
        cache.store(asked("http://server/b"), answer("bbbb"));
    }
    // Cut one file short, as a crash in the middle of a write of an older version could.
    for (const auto& file : std::filesystem::directory_iterator(folder())) {
        // The file holding the 1000-byte body is found by its contents, since the cache chooses
        // its own file names.
        std::ifstream in(file.path(), std::ios::binary);
        std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (contents.find(std::string(1000, 'a')) != std::string::npos) {
            in.close();
            // Cutting the last 10 bytes leaves a file that no longer reads back whole.
            std::ofstream(file.path(), std::ios::binary | std::ios::trunc) << contents.substr(0, contents.size() - 10);
        }
    }
    // A new cache on the same folder must reject the cut file and still read the intact one; the
    // final count shows the bad file was deleted, leaving one.
    HttpCache cache(folder());
    EXPECT_FALSE(cache.lookup(asked("http://server/a")));
    const auto b = cache.lookup(asked("http://server/b"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->body, "bbbb");
    EXPECT_EQ(b->response.url, "http://server/answered");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), std::filesystem::directory_iterator()), 1);
}

TEST_F(HttpCacheTest, DropsTheLeastRecentlyUsedAnswersBeyondItsDiskLimit) {
    // The second limit, 40 KiB, is the one diskBytes is checked against below.
    HttpCache cache(folder(), HttpCache::Limits{64 * 1024, 40 * 1024});
    const std::string body(4 * 1024, 'x');
    // Eight 4 KiB bodies come to 32 KiB plus per-entry overhead; the four stores after them push
    // past 40 KiB and force evictions.
    for (int index = 0; index < 8; ++index)
        cache.store(asked("http://server/" + std::to_string(index)), answer(body));
    ASSERT_TRUE(cache.lookup(asked("http://server/0"))); // used again: now the newest
    for (int index = 8; index < 12; ++index)
        cache.store(asked("http://server/" + std::to_string(index)), answer(body));

    EXPECT_LE(cache.diskBytes(), 40u * 1024);
    HttpCache reopened(folder(), HttpCache::Limits{64 * 1024, 40 * 1024});
    // Entry 0 was touched before the last four stores, so entry 1 becomes the oldest and is
    // dropped first.
    EXPECT_TRUE(reopened.lookup(asked("http://server/0")));
    EXPECT_FALSE(reopened.lookup(asked("http://server/1")));
    EXPECT_TRUE(reopened.lookup(asked("http://server/11")));
}

TEST_F(HttpCacheTest, AnAnswerTooLargeForALimitIsNotKeptThere) {
    // The first limit, 8 KiB, is smaller than the 200 KiB body, so that body stays on disk only
    // and does not push the small answer out.
    HttpCache cache(folder(), HttpCache::Limits{8 * 1024, 4 * 1024 * 1024});
    cache.store(asked("http://server/small"), answer("small"));
    cache.store(asked("http://server/large"), answer(std::string(200 * 1024, 'l')));
    EXPECT_TRUE(cache.lookup(asked("http://server/small"))) << "the large answer did not push it out";
    EXPECT_TRUE(cache.lookup(asked("http://server/large"))) << "it is still on disk";
}

TEST_F(HttpCacheTest, RemovingForgetsMemoryAndDisk) {
    HttpCache cache(folder());
    cache.store(asked("http://server/a"), answer("a"));
    cache.store(asked("http://server/b"), answer("b"));
    // remove takes only a URL and drops that entry from both memory and disk.
    cache.remove("http://server/a");
    EXPECT_FALSE(cache.lookup(asked("http://server/a")));
    EXPECT_TRUE(cache.lookup(asked("http://server/b")));
    cache.removeAll();
    EXPECT_FALSE(cache.lookup(asked("http://server/b")));
    EXPECT_EQ(cache.diskBytes(), 0u);
    // removeAll leaves the folder itself in place, but empty.
    EXPECT_TRUE(std::filesystem::is_empty(folder()));
}

} // namespace
} // namespace quro::platform
