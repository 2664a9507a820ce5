#include "webhost/LoopbackOrigin.h"

#include <gtest/gtest.h>

namespace quro {
namespace {

TEST(LoopbackOriginTest, OnlyOurServerOnItsPortIsOurs) {
    struct Case {
        const char* url;
        std::uint16_t port;
        bool ours;
    };
    const Case cases[] = {
        {"http://localhost:12344/index.html?", 12344, true},
        {"http://localhost:12344/index.html?start=abc#x", 12344, true},
        {"http://LOCALHOST:12344/", 12344, true},
        {"http://127.0.0.1:12345/index.html", 12345, true},
        {"http://[::1]:12345/index.html", 12345, true},
        {"http://localhost:12345/index.html", 12344, false},
        {"http://localhost/index.html", 12344, false},
        {"https://localhost:12344/index.html", 12344, false},
        {"http://localhost.example.com:12344/", 12344, false},
        {"http://127.0.0.2:12344/", 12344, false},
        {"http://user@localhost:12344/", 12344, false},
        {"http://example.com/", 12344, false},
        {"file:///work/www/index.html", 12344, false},
        {"about:blank", 12344, false},
        {"", 12344, false},
        {"http://localhost:12344/", 0, false},
    };
    for (const auto& sample : cases)
        EXPECT_EQ(LoopbackOrigin::contains(sample.url, sample.port), sample.ours) << sample.url << " on " << sample.port;
}

} // namespace
} // namespace quro
