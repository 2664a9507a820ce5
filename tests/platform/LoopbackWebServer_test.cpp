/*
 * Drives LoopbackWebServer over real loopback sockets. A fixture builds a data root with
 * documents, library, tmp and web-client files plus two symlinks, then starts the server on a free
 * port. Each test sends raw HTTP and checks the status, headers and body. Tests cover byte ranges,
 * folder confinement, Host checking, peer-account refusal, HEAD and refused methods, content
 * types, keep-alive, stop and restart, port retries when ports are taken, machines without ::1,
 * and connection limits under load. The retry count is checked with ScriptedServer, an
 * EmbeddedHttpServer whose start result is scripted per port.
 */
#include "platform/LoopbackWebServer.h"

#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "support/ForeignAccountSocket.h"
#include "support/PrivateLoopback.h"
#include "support/RawHttpClient.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quro::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quro::testing::HeldLoopbackPort;
using quro::testing::RawHttpRequest;
using quro::testing::RawHttpResponse;

// `held` is destroyed on return, which frees the port so the caller can bind it next.
std::uint16_t freeLoopbackPort() {
    HeldLoopbackPort held;
    return held.port();
}

// A port given by its offset from the held port, and the address family on which it must be free.
struct FreeNeighbour {
    int offset;
    int family;
};

// Holds a free port on `family` whose `neighbours` were free a moment ago. Any port the system hands
// out may have a neighbour that another program on a busy machine holds, so this picks again.
std::unique_ptr<HeldLoopbackPort> holdPortWithFreeNeighbours(int family, const std::vector<FreeNeighbour>& neighbours) {
    // Makes up to 20 picks. Each pick holds a port the system chose, then binds and releases every
    // neighbour to prove it free. A neighbour that throws runtime_error drops the pick, since
    // `held` is destroyed at the end of the iteration, and a new port is chosen.
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto held = std::make_unique<HeldLoopbackPort>(0, family);
        try {
            for (const auto& neighbour : neighbours)
                HeldLoopbackPort(static_cast<std::uint16_t>(held->port() + neighbour.offset), neighbour.family).release();
            return held;
        } catch (const std::runtime_error&) {
        }
    }
    // Returned after 20 failed picks; callers assert on the result.
    return nullptr;
}

void write(const fs::path& file, const std::string& content) {
    // Parent folders are made first, so tests can place files in folders that do not exist yet.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

// DATA/
//   www/index.html
//   Documents/ten.bin "0123456789", Documents/sub/a b.txt, Documents/sub/dir/
//   Documents/inside -> Documents/ten.bin    (stays inside)
//   Documents/escape -> DATA/secret.txt      (leaves Documents)
//   Library/l.txt, tmp/t.txt, secret.txt
class LoopbackWebServerTest : public ::testing::Test {
protected:
    // All files and links exist before the server is built. ASSERT_TRUE aborts SetUp if the server
    // cannot bind the freshly freed port.
    void SetUp() override {
        write(www() / "index.html", "<html></html>");
        write(DataRoot::documents() / "ten.bin", "0123456789");
        write(DataRoot::documents() / "sub" / "a b.txt", "spaced");
        fs::create_directories(DataRoot::documents() / "sub" / "dir");
        write(DataRoot::library() / "l.txt", "library");
        write(DataRoot::tmp() / "t.txt", "temporary");
        write(dataRoot_.path() / "secret.txt", "secret");
        // `inside` resolves to a file within Documents and must be served.
        fs::create_symlink(DataRoot::documents() / "ten.bin", DataRoot::documents() / "inside");
        // `escape` sits in Documents but points at DATA/secret.txt, so every read of it must fail.
        fs::create_symlink(dataRoot_.path() / "secret.txt", DataRoot::documents() / "escape");
        server_ = std::make_unique<LoopbackWebServer>(www());
        ASSERT_TRUE(server_->startServer(freeLoopbackPort()));
    }

    // The web-client root, a sibling of the data folders, is what the server is constructed with.
    fs::path www() const { return dataRoot_.path() / "www"; }

    // Each call connects to the server's current port. The request fields are method, target, an
    // optional Host header and extra headers.
    RawHttpResponse send(RawHttpRequest request) const { return quro::testing::sendRawHttp(server_->port(), request); }
    RawHttpResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) const {
        return send({"GET", target, std::nullopt, std::move(headers)});
    }

    quro::testing::TestDataRoot dataRoot_;
    std::unique_ptr<LoopbackWebServer> server_;
};

TEST_F(LoopbackWebServerTest, AnswersByteRangesOfADocument) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string body;
        std::optional<std::string> contentRange;
    };
    const std::vector<Case> cases = {
        {{}, 200, "0123456789", std::nullopt},
        {{{"Range", "bytes=0-2"}}, 206, "012", "bytes 0-2/10"},
        {{{"Range", "bytes=5-"}}, 206, "56789", "bytes 5-9/10"},
        {{{"Range", "bytes=-4"}}, 206, "6789", "bytes 6-9/10"},
        {{{"Range", "bytes=7-100"}}, 206, "789", "bytes 7-9/10"},
        {{{"Range", "bytes=-40"}}, 206, "0123456789", "bytes 0-9/10"},
        {{{"Range", "bytes=10-"}}, 416, "", "bytes */10"},
        {{{"Range", "bytes=20-30"}}, 416, "", "bytes */10"},
        {{{"Range", "bytes=-0"}}, 416, "", "bytes */10"},
        {{{"Range", "bytes=abc"}}, 200, "0123456789", std::nullopt},
        {{{"Range", "bytes=3-1"}}, 200, "0123456789", std::nullopt},
        {{{"Range", "items=0-2"}}, 200, "0123456789", std::nullopt},
        {{{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", std::nullopt},
        {{{"Range", "bytes=0-2"}, {"If-Range", "\"some-tag\""}}, 200, "0123456789", std::nullopt},
    };
    for (const auto& c : cases) {
        // The Range value labels each failing case.
        const std::string label = c.headers.empty() ? "no Range" : c.headers.front().second;
        const auto response = get("/Documents/ten.bin", c.headers);
        EXPECT_EQ(response.status, c.status) << label;
        EXPECT_EQ(response.header("content-range"), c.contentRange) << label;
        // Only the status and Content-Range are defined for 416, so the body checks are skipped.
        if (c.status == 416)
            continue;
        EXPECT_EQ(response.body, c.body) << label;
        // Content-Length must match the bytes actually sent, both for full and for partial
        // answers.
        EXPECT_EQ(response.header("content-length"), std::to_string(c.body.size())) << label;
        EXPECT_EQ(response.header("accept-ranges"), "bytes") << label;
        EXPECT_EQ(response.header("content-type"), "application/octet-stream") << label;
        // Documents are sent as no-cache, unlike the web client's max-age.
        EXPECT_EQ(response.header("cache-control"), "no-cache") << label;
    }
}

// Each target must reach a regular file without leaving its folder. Decoded or double-encoded dot
// segments, encoded slashes, empty segments, links out of the folder, directories, NUL bytes, bad
// escapes and crossing from Library into Documents all give 404, and a 5000-byte target gives 414.
// A plain ./ segment and a query string are accepted.
TEST_F(LoopbackWebServerTest, ServesOnlyRegularFilesInsideTheirFolder) {
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/Documents/ten.bin", 200, "0123456789"},
        {"/Documents/inside", 200, "0123456789"},
        {"/Documents/sub/a%20b.txt", 200, "spaced"},
        {"/Documents/sub/./a%20b.txt", 200, "spaced"},
        {"/Library/l.txt", 200, "library"},
        {"/tmp/t.txt", 200, "temporary"},
        {"/Documents/ten.bin?x=1", 200, "0123456789"},
        {"/Documents/../secret.txt", 404, ""},
        {"/Documents/sub/../../secret.txt", 404, ""},
        {"/Documents/%2e%2e/secret.txt", 404, ""},
        {"/Documents/%2E%2E%2Fsecret.txt", 404, ""},
        {"/Documents/sub/..%2f..%2fsecret.txt", 404, ""},
        {"/Documents/%252e%252e/secret.txt", 404, ""},
        {"/Documents/%2Fetc%2Fpasswd", 404, ""},
        {"/Documents//etc/passwd", 404, ""},
        {"/Documents/escape", 404, ""},
        {"/Documents/sub", 404, ""},
        {"/Documents/sub/dir/", 404, ""},
        {"/Documents/", 404, ""},
        {"/Documents/missing.bin", 404, ""},
        {"/Documents/ten.bin%00.txt", 404, ""},
        {"/Documents/ten%zz", 404, ""},
        {"/../secret.txt", 404, ""},
        {"/%2e%2e/secret.txt", 404, ""},
        {"/Library/../Documents/ten.bin", 404, ""},
        {"/", 404, ""},
        {"/nothing-here", 404, ""},
        {"/" + std::string(5000, 'a'), 414, ""},
    };
    for (const auto& c : cases) {
        const auto response = get(c.target);
        EXPECT_EQ(response.status, c.status) << c.target;
        if (c.status == 200)
            EXPECT_EQ(response.body, c.body) << c.target;
        else
            EXPECT_EQ(response.body.find("secret"), std::string::npos) << c.target;
    }
}

// Each data folder in turn is replaced by a directory link to `outside`, which holds its own
// secret.txt. The fixture server, started before the swap, and a new one, started after it, must
// both answer 404.
TEST_F(LoopbackWebServerTest, ServesNothingFromADataFolderThatIsItselfALink) {
    write(dataRoot_.path() / "outside" / "secret.txt", "secret");
    const std::pair<const char*, fs::path> folders[] = {
        {"/Documents/", DataRoot::documents()}, {"/Library/", DataRoot::library()}, {"/tmp/", DataRoot::tmp()}};
    for (const auto& [basePath, folder] : folders) {
        // The real folder is moved aside here and moved back at the end of the iteration, so the
        // next folder and the final check see the original layout.
        fs::rename(folder, dataRoot_.path() / "real");
        fs::create_directory_symlink(dataRoot_.path() / "outside", folder);
        // Destroyed at the end of each iteration, which frees its port.
        LoopbackWebServer startedAfter(www());
        ASSERT_TRUE(startedAfter.startServer(freeLoopbackPort()));
        for (const auto port : {server_->port(), startedAfter.port()}) {
            SCOPED_TRACE(std::string(basePath) + (port == server_->port() ? " started before" : " started after"));
            const auto response =
                quro::testing::sendRawHttp(port, {"GET", std::string(basePath) + "secret.txt", std::nullopt, {}});
            EXPECT_EQ(response.status, 404);
            EXPECT_EQ(response.body.find("secret"), std::string::npos);
        }
        fs::remove(folder);
        fs::rename(dataRoot_.path() / "real", folder);
    }
    // After the restore, the fixture server serves the real Documents again.
    EXPECT_EQ(get("/Documents/ten.bin").body, "0123456789") << "the real folder is served again";
}

// Web-client files get a 30-second public cache age and a typed content type. Ranges apply to them
// too: bytes=1-4 of "<html></html>" is "html".
TEST_F(LoopbackWebServerTest, ServesTheWebClientWithItsCacheAge) {
    const auto response = get("/index.html");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "<html></html>");
    EXPECT_EQ(response.header("cache-control"), "max-age=30, public");
    EXPECT_EQ(response.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(response.header("accept-ranges"), "bytes");
    EXPECT_EQ(get("/index.html", {{"Range", "bytes=1-4"}}).body, "html");
}

TEST_F(LoopbackWebServerTest, AnswersOnlyItsOwnLoopbackHost) {
    const auto own = std::to_string(server_->port());
    const auto other = std::to_string(server_->port() + 1);
    const std::vector<std::pair<std::string, int>> cases = {
        {"localhost:" + own, 200},
        {"LocalHost:" + own, 200},
        {"127.0.0.1:" + own, 200},
        {"[::1]:" + own, 200},
        {"evil.example:" + own, 421},
        {"localhost.evil.example:" + own, 421},
        {"127.0.0.2:" + own, 421},
        {"localhost", 421},
        {"localhost:" + other, 421},
        {"localhost:0" + own, 421},
        {"", 421},
    };
    for (const auto& [host, status] : cases) {
        const auto response = send({"GET", "/Documents/ten.bin", host, {}});
        EXPECT_EQ(response.status, status) << host;
        if (status == 200)
            EXPECT_EQ(response.body, "0123456789") << host;
        else
            EXPECT_EQ(response.body.find("0123456789"), std::string::npos) << host;
    }
    // A request with no Host header at all is a bad request, 400, not the 421 of a wrong host.
    const auto withoutHost = quro::testing::sendRawHttp(server_->port(), {"GET", "/Documents/ten.bin", {}, {}}, false);
    EXPECT_EQ(withoutHost.status, 400);
}

TEST_F(LoopbackWebServerTest, AnswersOnBothLoopbackAddressesAtOnePort) {
    if (!quro::testing::hasIpv6Loopback())
        GTEST_SKIP() << "this machine has no ::1";
    const auto own = std::to_string(server_->port());
    for (const int family : {AF_INET, AF_INET6}) {
        for (const std::string& host : {"localhost:" + own, "127.0.0.1:" + own, "[::1]:" + own}) {
            SCOPED_TRACE((family == AF_INET6 ? "over [::1], Host " : "over 127.0.0.1, Host ") + host);
            const auto response = quro::testing::sendRawHttp(
                server_->port(), {"GET", "/Documents/ten.bin", host, {}}, true, family);
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.body, "0123456789");
        }
    }
}

// A socket made for another account connects and must be closed with no answer, status 0. The same
// target then succeeds over our own socket on the same family, so the refusal depends on the
// peer's account and not on the target.
TEST_F(LoopbackWebServerTest, AnswersOnlyProcessesOfItsOwnAccount) {
    struct Case {
        std::string target;
        std::string content;
    };
    const std::vector<Case> cases{
        {"/Documents/ten.bin", "0123456789"},
        {"/Library/l.txt", "library"},
        {"/tmp/t.txt", "temporary"},
        {"/index.html", "<html></html>"},
    };
    std::vector<int> families{AF_INET};
    if (quro::testing::hasIpv6Loopback())
        families.push_back(AF_INET6);
    for (const int family : families)
        for (const auto& [target, content] : cases) {
            SCOPED_TRACE((family == AF_INET6 ? "[::1] " : "127.0.0.1 ") + target);
            const int foreign = quro::testing::socketOfAccount(quro::testing::kOtherAccount, family);
            // GTEST_SKIP leaves the whole test, so no remaining family or case runs.
            if (foreign < 0)
                GTEST_SKIP() << "only root can make a socket of another account";
            quro::testing::LoopbackAddress address(family, server_->port());
            ASSERT_EQ(::connect(foreign, address.get(), address.length), 0);
            const auto refused = quro::testing::sendRawHttpOver(foreign, server_->port(), {"GET", target, std::nullopt, {}});
            EXPECT_EQ(refused.status, 0) << "closed without an answer";
            EXPECT_EQ(refused.body.find(content), std::string::npos);

            const auto ours = quro::testing::sendRawHttp(server_->port(), {"GET", target, std::nullopt, {}}, true, family);
            EXPECT_EQ(ours.status, 200);
            EXPECT_EQ(ours.body, content);
        }
}

// HEAD answers with the headers GET would send, here 206 with length 3 for bytes=0-2, and no body.
// Other methods get 405 with Allow "GET, HEAD". The final check shows that DELETE and the rest
// left the file in place.
TEST_F(LoopbackWebServerTest, AnswersHeadWithTheHeadersOfGetAndRefusesOtherMethods) {
    const auto head = send({"HEAD", "/Documents/ten.bin", std::nullopt, {{"Range", "bytes=0-2"}}});
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("content-length"), "3");
    EXPECT_EQ(head.header("content-range"), "bytes 0-2/10");
    EXPECT_TRUE(head.body.empty());

    for (const std::string method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
        const auto response = send({method, "/Documents/ten.bin", std::nullopt, {}});
        EXPECT_EQ(response.status, 405) << method;
        EXPECT_EQ(response.header("allow"), "GET, HEAD") << method;
    }
    EXPECT_TRUE(fs::exists(DataRoot::documents() / "ten.bin"));
}

// Upper-case extensions map like lower-case ones (PHOTO.JPEG is image/jpeg). archive.tar.gz and a
// name with no extension are sent as octet-stream. Text kinds carry charset=utf-8.
TEST_F(LoopbackWebServerTest, NamesTheContentTypeOfEachFileKind) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"page.html", "text/html; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"module.mjs", "text/javascript; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"strings.json", "application/json"},
        {"icon.svg", "image/svg+xml"},
        {"image.png", "image/png"},
        {"photo.jpg", "image/jpeg"},
        {"PHOTO.JPEG", "image/jpeg"},
        {"anim.gif", "image/gif"},
        {"pic.webp", "image/webp"},
        {"favicon.ico", "image/x-icon"},
        {"font.woff", "font/woff"},
        {"font.woff2", "font/woff2"},
        {"font.ttf", "font/ttf"},
        {"song.mp3", "audio/mpeg"},
        {"movie.mp4", "video/mp4"},
        {"song.m4a", "audio/mp4"},
        {"movie.mkv", "video/x-matroska"},
        {"clip.webm", "video/webm"},
        {"subs.vtt", "text/vtt; charset=utf-8"},
        {"subs.srt", "application/x-subrip"},
        {"subs.ass", "text/x-ssa; charset=utf-8"},
        {"notes.txt", "text/plain; charset=utf-8"},
        {"engine.wasm", "application/wasm"},
        {"archive.tar.gz", "application/octet-stream"},
        {"no-extension", "application/octet-stream"},
    };
    // Every file is written under www/kinds before any request, so the type can depend only on the
    // name.
    for (const auto& [name, type] : cases)
        write(www() / "kinds" / name, "x");
    for (const auto& [name, type] : cases) {
        const auto response = get("/kinds/" + name);
        EXPECT_EQ(response.status, 200) << name;
        EXPECT_EQ(response.header("content-type"), type) << name;
    }
}

// ftruncate gives a 64 MiB file without writing its data, then two markers are written. Size is
// 67108864, so bytes=-10 is 67108854-67108863. 40<<20 is 41943040, so the 13-byte middle-marker
// spans 41943040-41943052. The span request is 1 MiB either side: 41943040−1048576 = 40894464
// through 41943040+1048575 = 42991615, giving 2 MiB with the marker at offset 1 MiB.
TEST_F(LoopbackWebServerTest, ServesRangesOfALargeSparseFile) {
    constexpr std::uint64_t size = 64ull << 20;
    const auto file = DataRoot::documents() / "large.mkv";
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        const std::string middle = "middle-marker", end = "end-marker";
        ASSERT_EQ(::pwrite(fd, middle.data(), middle.size(), 40 << 20), static_cast<ssize_t>(middle.size()));
        ASSERT_EQ(::pwrite(fd, end.data(), end.size(), size - end.size()), static_cast<ssize_t>(end.size()));
        ::close(fd);
    }
    const auto tail = get("/Documents/large.mkv", {{"Range", "bytes=-10"}});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, "end-marker");
    EXPECT_EQ(tail.header("content-range"), "bytes 67108854-67108863/67108864");
    EXPECT_EQ(tail.header("content-type"), "video/x-matroska");

    const auto middle = get("/Documents/large.mkv", {{"Range", "bytes=41943040-41943052"}});
    EXPECT_EQ(middle.body, "middle-marker");

    const auto span = get("/Documents/large.mkv", {{"Range", "bytes=40894464-42991615"}});
    ASSERT_EQ(span.body.size(), 2u << 20);
    EXPECT_EQ(span.body.substr(1 << 20, 13), "middle-marker");
    // The first non-zero byte at 1 MiB shows that the unwritten first megabyte reads as zeros.
    EXPECT_EQ(span.body.find_first_not_of('\0'), 1u << 20);

    const auto head = send({"HEAD", "/Documents/large.mkv", std::nullopt, {}});
    EXPECT_EQ(head.status, 200);
    // HEAD without Range reports the full 64 MiB length without sending the data.
    EXPECT_EQ(head.header("content-length"), std::to_string(size));
}

// Both requests go in one send on one connection. The first lacks Connection: close, so the server
// must keep the connection and answer the second. The second asks for close, which ends the recv
// loop at EOF.
TEST_F(LoopbackWebServerTest, KeepsTheConnectionForTheNextRange) {
    const int fd = quro::testing::connectLoopback(server_->port());
    const auto host = "Host: localhost:" + std::to_string(server_->port()) + "\r\n";
    const std::string requests = "GET /Documents/ten.bin HTTP/1.1\r\n" + host + "Range: bytes=0-2\r\n\r\n" +
                                 "GET /Documents/ten.bin HTTP/1.1\r\n" + host +
                                 "Range: bytes=-4\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
    std::string received;
    char buffer[4096];
    for (ssize_t count; (count = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        received.append(buffer, static_cast<std::size_t>(count));
    ::close(fd);
    // The search starts at 1 so that it skips the first status line at offset 0.
    const auto second = received.find("HTTP/1.1 206", 1);
    ASSERT_NE(second, std::string::npos) << received;
    EXPECT_TRUE(received.starts_with("HTTP/1.1 206"));
    EXPECT_EQ(received.substr(0, second).find("Connection: close"), std::string::npos);
    // The first body "012" must end exactly where the second response begins.
    EXPECT_TRUE(received.substr(0, second).ends_with("\r\n\r\n012"));
    EXPECT_TRUE(received.ends_with("\r\n\r\n6789"));
}

// After stop, isRunning is false, port is 0 and the URL is empty. A restart on the same port must
// succeed.
TEST_F(LoopbackWebServerTest, ReportsItsRunningStateAndUrl) {
    EXPECT_TRUE(server_->isRunning());
    EXPECT_EQ(server_->serverURL(), "http://localhost:" + std::to_string(server_->port()) + "/");
    const auto port = server_->port();
    server_->server().stop();
    EXPECT_FALSE(server_->isRunning());
    EXPECT_EQ(server_->port(), 0);
    EXPECT_EQ(server_->serverURL(), "");
    // The listening socket went with it: the same port can be bound again.
    EXPECT_TRUE(server_->startServer(port));
    EXPECT_EQ(server_->port(), port);
}

TEST(LoopbackWebServerStart, MovesToTheNextPortWhenTheBasePortIsTaken) {
    quro::testing::TestDataRoot dataRoot;
    // The port after it must be free for the answer to be exact.
    const auto taken = holdPortWithFreeNeighbours(AF_INET, {{1, AF_INET}});
    ASSERT_TRUE(taken);

    ScopedLogCapture capture;
    LoopbackWebServer server(dataRoot.path());
    ASSERT_TRUE(server.startServer(taken->port()));
    EXPECT_EQ(server.port(), taken->port() + 1);
    EXPECT_TRUE(capture.sink().contains("Started http daemon: http://localhost:" +
                                        std::to_string(taken->port() + 1) + "/ "));
    EXPECT_EQ(LoopbackWebServer::startURL(server.port(), "index.html", ""),
              "http://localhost:" + std::to_string(taken->port() + 1) + "/index.html?");
}

TEST(LoopbackWebServerStart, MovesToTheNextPortWhenTheBasePortIsTakenOnIpv6Alone) {
    if (!quro::testing::hasIpv6Loopback())
        GTEST_SKIP() << "this machine has no ::1";
    quro::testing::TestDataRoot dataRoot;
    // Another process's server on [::1] at our base port, with 127.0.0.1 free there: "localhost"
    // would reach it first.
    const auto taken = holdPortWithFreeNeighbours(AF_INET6, {{0, AF_INET}, {1, AF_INET}, {1, AF_INET6}});
    ASSERT_TRUE(taken);

    LoopbackWebServer server(dataRoot.path());
    ASSERT_TRUE(server.startServer(taken->port()));
    EXPECT_EQ(server.port(), taken->port() + 1);
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET6 ? "over [::1]" : "over 127.0.0.1");
        write(DataRoot::documents() / "ours.txt", "ours");
        const RawHttpRequest request{"GET", "/Documents/ours.txt", std::nullopt, {}};
        const auto response = quro::testing::sendRawHttp(server.port(), request, true, family);
        EXPECT_EQ(response.body, "ours");
    }
}

// On a private loopback, another account holds ports on ::1 from 41000 upward, and startServer
// tries 8 ports. With 7 held it settles on 41007. With all 8 held it fails, and startFailure
// contains "could not start".
TEST(LoopbackWebServerStart, MovesPastThePortsAnotherAccountHoldsOnIpv6AndSaysWhyWhenItHoldsThemAll) {
    constexpr std::uint16_t kBase = 41000;
    constexpr int kTried = 8;
    struct Case {
        const char* name;
        /// Held by the other account on [::1], from the base on.
        int held;
        bool starts;
    };
    const Case cases[] = {
        {"all but the last port tried held", kTried - 1, true},
        {"every port tried held", kTried, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quro::testing::TestDataRoot dataRoot;
        write(DataRoot::documents() / "ten.bin", "0123456789");
        // Without ::1 the body returns at once and checks nothing.
        const auto why = quro::testing::runOnPrivateLoopback([&] {
            if (!quro::testing::hasIpv6Loopback())
                return;
            // Holds kBase through kBase+held−1 inclusive, for example 41000-41006 for 7. An empty
            // why() means every one was bound.
            quro::testing::PortsHeldByAnotherAccount held(AF_INET6, kBase, kBase + c.held - 1);
            ASSERT_EQ(held.why(), "");
            LoopbackWebServer server(dataRoot.path());
            ASSERT_EQ(server.startServer(kBase, kTried), c.starts);
            if (!c.starts) {
                EXPECT_NE(server.startFailure().find("could not start"), std::string::npos) << server.startFailure();
                return;
            }
            EXPECT_EQ(server.port(), kBase + kTried - 1);
            for (const int family : {AF_INET, AF_INET6}) {
                SCOPED_TRACE(family == AF_INET6 ? "over [::1]" : "over 127.0.0.1");
                const auto response =
                    quro::testing::sendRawHttp(server.port(), {"GET", "/Documents/ten.bin", std::nullopt, {}}, true, family);
                EXPECT_EQ(response.body, "0123456789");
            }
            // Stopped inside the body, before the private loopback is left.
            server.server().stop();
        });
        // A non-empty why means no private loopback could be made.
        if (!why.empty())
            GTEST_SKIP() << why;
    }
}

// Runs `body` on a thread of its own inside a new network namespace whose loopback interface is up
// without IPv6: a machine without ::1. Answers false, without running it, where no such namespace
// can be made (no privilege).
bool runWithoutIpv6(const std::function<void()>& body) {
    bool isolated = false;
    const auto why = quro::testing::runOnPrivateLoopback(
        [&] {
            // Confirms that ::1 is really gone. Otherwise body is not run and `isolated` stays
            // false.
            if (quro::testing::hasIpv6Loopback())
                return;
            isolated = true;
            body();
        },
        [] {
            // Writing 1 to these settings turns IPv6 off for all, new and loopback interfaces.
            for (const char* setting : {"/proc/sys/net/ipv6/conf/all/disable_ipv6",
                                        "/proc/sys/net/ipv6/conf/default/disable_ipv6",
                                        "/proc/sys/net/ipv6/conf/lo/disable_ipv6"})
                std::ofstream(setting) << "1\n";
        });
    // True only when the namespace was made and body actually ran.
    return why.empty() && isolated;
}

// With no ::1, the server must still start on the default base port and answer over 127.0.0.1.
TEST(LoopbackWebServerStart, ServesOn127001AloneWhereTheMachineHasNoIpv6Loopback) {
    quro::testing::TestDataRoot dataRoot;
    write(DataRoot::documents() / "ten.bin", "0123456789");
    quro::testing::RawHttpResponse response;
    const bool isolated = runWithoutIpv6([&] {
        LoopbackWebServer server(dataRoot.path());
        if (!server.startServer(LoopbackWebServer::kDefaultBasePort))
            return;
        response = quro::testing::sendRawHttp(server.port(), {"GET", "/Documents/ten.bin", std::nullopt, {}});
        server.server().stop();
    });
    if (!isolated)
        GTEST_SKIP() << "no privilege to make a network namespace";
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "0123456789");
}

// Each client connects first and sends only once all are connected, so that every connection is
// open at the same time.
std::vector<quro::testing::RawHttpResponse> fetchAtOnce(std::uint16_t port, int clients) {
    // One slot per client, so each thread writes only its own entry and no lock is needed.
    std::vector<quro::testing::RawHttpResponse> responses(static_cast<std::size_t>(clients));
    std::latch connected(clients);
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client)
        threads.emplace_back([&, client] {
            // A failed connect leaves fd at -1, yet the thread still arrives at the latch so the
            // others are not kept waiting. Its response stays default and does not count as
            // answered.
            int fd = -1;
            try {
                fd = quro::testing::connectLoopback(port);
            } catch (const std::runtime_error&) {
            }
            connected.arrive_and_wait();
            if (fd >= 0)
                responses[static_cast<std::size_t>(client)] = quro::testing::sendRawHttpOver(
                    fd, port, {"GET", "/Documents/ten.bin", std::nullopt, {{"Range", "bytes=0-2"}}});
        });
    for (auto& thread : threads)
        thread.join();
    return responses;
}

// Each case sends more clients than the server serves at once, and every one must still get 206
// with "012".
TEST(LoopbackWebServerLoad, AnswersEveryClientWhenMoreConnectAtOnceThanItServesAtOnce) {
    struct Case {
        std::string name;
        HttpServerLimits limits;
        int clients;
    };
    const std::vector<Case> cases = {
        {"the application's limits, 200 clients", HttpServerLimits{}, 200},
        {"four at a time, 40 clients", HttpServerLimits{4, 10s}, 40},
        {"a thread each, four at a time, 40 clients", HttpServerLimits{4, 10s, true}, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quro::testing::TestDataRoot dataRoot;
        write(DataRoot::documents() / "ten.bin", "0123456789");
        LoopbackWebServer server(dataRoot.path(), makeEmbeddedHttpServer(c.limits));
        ASSERT_TRUE(server.startServer(freeLoopbackPort()));
        int answered = 0;
        for (const auto& response : fetchAtOnce(server.port(), c.clients))
            answered += response.status == 206 && response.body == "012";
        EXPECT_EQ(answered, c.clients);
    }
}

// Two silent connections fill both places. The waiting request must be answered after the 1 s idle
// timeout frees a place, and the idle sockets must then read EOF.
TEST(LoopbackWebServerLoad, ClosesIdleConnectionsAfterTheIdleTimeOutSoThatWaitingClientsAreAnswered) {
    quro::testing::TestDataRoot dataRoot;
    write(DataRoot::documents() / "ten.bin", "0123456789");
    LoopbackWebServer server(dataRoot.path(), makeEmbeddedHttpServer(HttpServerLimits{2, 1s}));
    ASSERT_TRUE(server.startServer(freeLoopbackPort()));

    // Two connections that never send a byte take every place.
    std::vector<int> idle;
    for (int index = 0; index < 2; ++index) {
        idle.push_back(quro::testing::connectLoopback(server.port()));
        // The 20 s receive timeout bounds the recv below, so a server that never closes fails the
        // test instead of hanging it.
        const timeval wait{20, 0};
        ::setsockopt(idle.back(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    const auto waiting =
        quro::testing::sendRawHttp(server.port(), {"GET", "/Documents/ten.bin", std::nullopt, {}});
    EXPECT_EQ(waiting.status, 200);
    EXPECT_EQ(waiting.body, "0123456789");

    for (const int fd : idle) {
        char byte = 0;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the server closes an idle connection well before 20 s";
        ::close(fd);
    }
}

// Three connections of another account each send one byte. With two places and an hour of idle
// time, only closing them at accept leaves room. Each must read EOF or a reset, and our request is
// then answered.
TEST(LoopbackWebServerLoad, ClosesAnotherAccountsConnectionsAtAcceptSoThatTheyHoldNoPlace) {
    quro::testing::TestDataRoot dataRoot;
    write(DataRoot::documents() / "ten.bin", "0123456789");
    // Two places per address and idle connections kept for an hour: a connection that is not
    // closed at once holds its place for the whole test.
    LoopbackWebServer server(dataRoot.path(), makeEmbeddedHttpServer(HttpServerLimits{2, 3600s}));
    ASSERT_TRUE(server.startServer(freeLoopbackPort()));
    std::vector<int> families{AF_INET};
    if (quro::testing::hasIpv6Loopback())
        families.push_back(AF_INET6);
    const timeval wait{20, 0};
    for (const int family : families) {
        SCOPED_TRACE(family == AF_INET6 ? "[::1]" : "127.0.0.1");
        std::vector<int> foreign;
        for (int index = 0; index < 3; ++index) {
            const int fd = quro::testing::socketOfAccount(quro::testing::kOtherAccount, family);
            if (fd < 0)
                GTEST_SKIP() << "only root can make a socket of another account";
            quro::testing::LoopbackAddress address(family, server.port());
            ASSERT_EQ(::connect(fd, address.get(), address.length), 0);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            // A trickling client: the first byte of a request, and no more.
            ASSERT_EQ(::send(fd, "G", 1, MSG_NOSIGNAL), 1);
            foreign.push_back(fd);
        }
        for (const int fd : foreign) {
            char byte = 0;
            // errno is cleared so that a stale value cannot satisfy the ECONNRESET check.
            errno = 0;
            const auto received = ::recv(fd, &byte, 1, 0);
            EXPECT_TRUE(received == 0 || (received < 0 && errno == ECONNRESET))
                << "still open after 20 s, or answered: " << received << " " << std::strerror(errno);
            ::close(fd);
        }
        const int ours = quro::testing::connectLoopback(server.port(), family);
        ::setsockopt(ours, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        const auto answered = quro::testing::sendRawHttpOver(ours, server.port(), {"GET", "/Documents/ten.bin", std::nullopt, {}});
        EXPECT_EQ(answered.status, 200);
        EXPECT_EQ(answered.body, "0123456789");
    }
}

// Counts the ports tried and fails each start as told.
class ScriptedServer : public EmbeddedHttpServer {
public:
    // `tried` is the caller's vector and must outlive the server. Each start appends its port, and
    // `outcome` decides that start's error.
    explicit ScriptedServer(std::vector<std::uint16_t>& tried, std::function<std::error_code(std::uint16_t)> outcome)
        : tried_(tried), outcome_(std::move(outcome)) {}
    void addDirectoryRoute(std::string, fs::path, std::optional<std::string>, std::chrono::seconds, bool) override {}
    void addRoute(std::string, std::string, HttpFileRouteHandler) override {}
    void addStreamRoute(std::string, HttpStreamRouteHandler) override {}
    std::error_code start(std::uint16_t port) override {
        tried_.push_back(port);
        auto error = outcome_(port);
        running_ = !error;
        return error;
    }
    void stop() override { running_ = false; }
    bool isRunning() const override { return running_; }
    // Reports the last port tried, but only while a start succeeded.
    std::uint16_t port() const override { return running_ ? tried_.back() : 0; }
    std::string serverURL() const override { return running_ ? "http://localhost:" + std::to_string(port()) + "/" : ""; }
    void setLogLevel(int) override {}

private:
    std::vector<std::uint16_t>& tried_;
    std::function<std::error_code(std::uint16_t)> outcome_;
    bool running_ = false;
};

// Only address_in_use moves on, one port at a time, and only up to kMaxStartAttempts. "two taken"
// tries 12344, 12345 and 12346, then starts. Any other error stops after one try. From 65530 only
// 65530-65535 exist, which is 6 tries.
TEST(LoopbackWebServerStart, RetriesOnlyTakenPortsAndOnlyABoundedNumber) {
    const auto inUse = std::make_error_code(std::errc::address_in_use);
    struct Case {
        std::string name;
        std::uint16_t basePort;
        std::function<std::error_code(std::uint16_t)> outcome;
        bool started;
        std::size_t attempts;
    };
    const std::vector<Case> cases = {
        {"base free", 12344, [](std::uint16_t) { return std::error_code(); }, true, 1},
        {"two taken", 12344, [&](std::uint16_t p) { return p < 12346 ? inUse : std::error_code(); }, true, 3},
        {"all taken", 12344, [&](std::uint16_t) { return inUse; }, false, LoopbackWebServer::kMaxStartAttempts},
        {"near the top", 65530, [&](std::uint16_t) { return inUse; }, false, 6},
        {"other failure", 12344, [](std::uint16_t) { return std::make_error_code(std::errc::permission_denied); },
         false, 1},
    };
    for (const auto& c : cases) {
        quro::testing::TestDataRoot dataRoot;
        std::vector<std::uint16_t> tried;
        LoopbackWebServer server(dataRoot.path(), std::make_unique<ScriptedServer>(tried, c.outcome));
        EXPECT_EQ(server.startServer(c.basePort), c.started) << c.name;
        ASSERT_EQ(tried.size(), c.attempts) << c.name;
        // The attempts must be consecutive from the base port.
        for (std::size_t i = 0; i < tried.size(); ++i)
            EXPECT_EQ(tried[i], c.basePort + i) << c.name;
    }
}

// A port of 0 gives the same URL as 12344, and empty parameters still leave the ? in place.
TEST(LoopbackWebServerStartURL, FillsPortPageAndParameters) {
    const std::vector<std::tuple<std::uint16_t, std::string, std::string>> cases = {
        {12344, "", "http://localhost:12344/index.html?"},
        {0, "", "http://localhost:12344/index.html?"},
        {12345, "start=abc", "http://localhost:12345/index.html?start=abc"},
    };
    for (const auto& [port, params, url] : cases)
        EXPECT_EQ(LoopbackWebServer::startURL(port, "index.html", params), url);
}

} // namespace
} // namespace quro::platform
