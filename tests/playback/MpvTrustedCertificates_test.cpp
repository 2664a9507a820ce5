#include "playback/MpvTrustedCertificates.h"

#include "connection/CertificateManager.h"
#include "platform/DataRoot.h"
#include "support/TestCertificates.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace quro {
namespace {

using platform::HostTrustDecision;

TEST(MpvTrustedCertificates, OnlyAnHttpsAddressOnATrustedHostGetsItsCertificates) {
    const std::vector<HostTrustDecision> decisions = {
        {"media.lan", "key-a", 1, "A\n"},
        {"media.lan", "key-b", 2, "B\n"},
        {"other.lan", "key-c", 1, "C\n"},
        {"::1", "key-d", 1, "D\n"},
        {"media.lan", "key-e", 1, "E\n"},
    };
    struct Case {
        const char* address;
        const char* certificates;
    };
    const Case cases[] = {
        {"https://media.lan:8920/Videos/1/stream.mkv?api_key=x", "A\nE\n"},
        {"HTTPS://MEDIA.lan/Audio/2/universal", "A\nE\n"},
        {"https://[::1]:8920/Videos/1/stream", "D\n"},
        {"http://media.lan:8096/Videos/1/stream.mkv", ""},
        {"https://media.lan.evil.example/Videos/1/stream", ""},
        {"https://evil.example/?media.lan", ""},
        {"https://user@unknown.lan/Videos/1/stream", ""},
        {"/home/user/Documents/item.mkv", ""},
        {"not a url", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(trustedCertificatesFor(c.address, decisions), c.certificates);
    }
}

TEST(MpvTrustedCertificates, TheCaFileJoinsTheLoadsOwnOptionsAndCannotEndThem) {
    const std::filesystem::path caFile = "/data/Library/Caches/trusted-certificates/a,b=c%.pem";
    const std::string option = "tls-ca-file=%" + std::to_string(caFile.string().size()) + "%" + caFile.string();
    struct Case {
        const char* name;
        std::vector<std::string> command;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"plain load", {"loadfile", "https://media.lan/v"}, {"loadfile", "https://media.lan/v", "replace", option}},
        {"flags", {"loadfile", "https://media.lan/v", "append"}, {"loadfile", "https://media.lan/v", "append", option}},
        {"options",
         {"loadfile", "https://media.lan/v", "append-play", "start=12"},
         {"loadfile", "https://media.lan/v", "append-play", "start=12," + option}},
        {"other command", {"playlist-move", "1", "0"}, {"playlist-move", "1", "0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(withTlsCaFile(c.command, caFile), c.expected);
    }
    const std::vector<std::string> untouched = {"loadfile", "https://media.lan/v"};
    EXPECT_EQ(withTlsCaFile(untouched, std::nullopt), untouched);
}

TEST(MpvTrustedCertificates, TheFileHoldsWhatTheUserTrustedForThatHostAlone) {
    testing::TestDataRoot dataRoot;
    auto server = testing::makeSelfSigned({"DNS:media.lan"});
    auto& manager = CertificateManager::defaultManager();
    manager.setTrustStatus(CertificateManager::trusted, platform::Certificate(server.certificate.get()), "media.lan");
    manager.setTrustStatus(CertificateManager::trusted,
                           platform::Certificate(testing::makeSelfSigned({"DNS:other.lan"}).certificate.get()),
                           "other.lan");

    EXPECT_FALSE(trustedCertificateFileFor("http://media.lan/Videos/1/stream"));
    EXPECT_FALSE(trustedCertificateFileFor("https://unknown.lan/Videos/1/stream"));
    const auto file = trustedCertificateFileFor("https://media.lan:8920/Videos/1/stream");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->parent_path(), platform::DataRoot::caches() / "trusted-certificates");
    std::stringstream content;
    content << std::ifstream(*file).rdbuf();
    EXPECT_EQ(content.str(), server.certificatePem());
    struct stat status {};
    ASSERT_EQ(::stat(file->c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    manager.setTrustStatus(CertificateManager::rejected, platform::Certificate(server.certificate.get()), "media.lan");
    EXPECT_FALSE(trustedCertificateFileFor("https://media.lan:8920/Videos/1/stream"));
}

} // namespace
} // namespace quro
