/*
 * Tests how trusted server certificates reach the playback engine. trustedCertificatesFor matches
 * a URL's host against stored trust decisions, and certificateNameToVerify picks the name to check
 * when a certificate does not cover the host. withEngineTrust adds a CA file, and optionally a
 * verifyhost stream option, to a load. engineTrustFor joins these with CertificateManager and a
 * system authority bundle to write the CA file under the caches directory, which the verifies
 * helper then checks with OpenSSL.
 */
#include "playback/MpvTrustedCertificates.h"

#include "connection/CertificateManager.h"
#include "platform/DataRoot.h"
#include "support/TestCertificates.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace quro {
namespace {

using platform::HostTrustDecision;

// Hosts match case-insensitively, with IPv6 brackets stripped, and matching entries keep their
// order, so media.lan gives A then E. The entry with 2 in its third field is left out. Plain http,
// a longer host ending in media.lan, a host appearing only in the query, an unknown host, a file
// path and text that is no URL all give an empty string.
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

// The CA file path, with its comma, equals sign and percent, goes through as its own option pair
// after any options already on the load. Without trust the load is returned unchanged.
TEST(MpvTrustedCertificates, TheCaFileJoinsTheLoadsOwnOptionsAndCannotEndThem) {
    const std::filesystem::path caFile = "/data/Library/Caches/trusted-certificates/a,b=c%.pem";
    const std::pair<std::string, std::string> option = {"tls-ca-file", caFile.string()};
    struct Case {
        const char* name;
        MpvLoad load;
        MpvLoad expected;
    };
    const std::vector<Case> cases = {
        {"plain load", {"https://media.lan/v", "replace", {}}, {"https://media.lan/v", "replace", {option}}},
        {"flags", {"https://media.lan/v", "append", {}}, {"https://media.lan/v", "append", {option}}},
        {"options",
         {"https://media.lan/v", "append", {{"start", "12"}}},
         {"https://media.lan/v", "append", {{"start", "12"}, option}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(withEngineTrust(c.load, EngineTrust{caFile, std::nullopt}), c.expected);
    }
    const MpvLoad untouched{"https://media.lan/v", "append", {{"start", "12"}}};
    EXPECT_EQ(withEngineTrust(untouched, std::nullopt), untouched);
    // The name is quoted inside the stream's own option list, so a comma in it ends nothing.
    EXPECT_EQ(withEngineTrust({"https://10.0.0.2/v", "replace", {}}, EngineTrust{caFile, "nas.lan,x=y"}),
              (MpvLoad{"https://10.0.0.2/v", "replace", {option, {"stream-lavf-o", "verifyhost=%11%nas.lan,x=y"}}}));
}

// A certificate that covers the host, by name, address, case-insensitive match or wildcard, needs
// no other name, giving nullopt. Otherwise a DNS name comes ahead of an IP address, and the common
// name is the last resort; a wildcard is never returned. A common name that is no host name, or
// text that is no PEM, gives nullopt.
TEST(MpvTrustedCertificates, AServerReachedByANameItsCertificateLacksIsCheckedForTheCertificatesOwnName) {
    using testing::makeSelfSigned;
    struct Case {
        const char* name;
        testing::TestIdentity certificate;
        const char* host;
        std::optional<std::string> verifyHost;
    };
    const Case cases[] = {
        {"named for its address", makeSelfSigned(testing::kLoopbackNames), "127.0.0.1", std::nullopt},
        {"named for its host", makeSelfSigned({"DNS:nas.lan"}), "NAS.lan", std::nullopt},
        {"a wildcard for its host", makeSelfSigned({"DNS:*.home.lan"}), "nas.home.lan", std::nullopt},
        {"reached by address", makeSelfSigned({"DNS:nas.lan", "IP:10.0.0.2"}), "192.168.1.20", "nas.lan"},
        {"an address only", makeSelfSigned({"IP:10.0.0.2"}), "nas.lan", "10.0.0.2"},
        {"common name only", makeSelfSigned({}, nullptr, "quro-home.local"), "127.0.0.1", "quro-home.local"},
        {"a wildcard is no name to check", makeSelfSigned({"DNS:*.home.lan"}, nullptr, "nas.lan"), "10.0.0.2", "nas.lan"},
        {"no host name in it", makeSelfSigned({}, nullptr, "Quro Server, Inc"), "127.0.0.1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(certificateNameToVerify(c.host, c.certificate.certificatePem()), c.verifyHost);
    }
    EXPECT_EQ(certificateNameToVerify("127.0.0.1", "not a certificate"), std::nullopt);
}

// Two certificates are trusted for two hosts, and the system bundle holds one authority; http and
// unknown hosts get no trust at all.
TEST(MpvTrustedCertificates, TheFileHoldsWhatTheUserTrustedForThatHostAlone) {
    testing::TestDataRoot dataRoot;
    auto server = testing::makeSelfSigned({"DNS:media.lan"});
    auto& manager = CertificateManager::defaultManager();
    manager.setTrustStatus(CertificateManager::trusted, platform::Certificate(server.certificate.get()), "media.lan");
    manager.setTrustStatus(CertificateManager::trusted,
                           platform::Certificate(testing::makeSelfSigned({"DNS:other.lan"}).certificate.get()),
                           "other.lan");

    const auto system = dataRoot.path() / "system-authorities.pem";
    const auto authority = testing::makeAuthority("Public Authority");
    std::ofstream(system) << authority.certificatePem();

    EXPECT_FALSE(engineTrustFor("http://media.lan/Videos/1/stream", system));
    EXPECT_FALSE(engineTrustFor("https://unknown.lan/Videos/1/stream", system));
    const auto trust = engineTrustFor("https://media.lan:8920/Videos/1/stream", system);
    ASSERT_TRUE(trust);
    EXPECT_EQ(trust->verifyHost, std::nullopt);
    const auto file = &trust->caFile;
    EXPECT_EQ(file->parent_path(), platform::DataRoot::caches() / "trusted-certificates");
    std::stringstream content;
    content << std::ifstream(*file).rdbuf();
    // The file holds the system authorities, then media.lan's certificate alone and not
    // other.lan's, readable and writable by the owner only.
    EXPECT_EQ(content.str(), authority.certificatePem() + server.certificatePem()) << "the system's authorities first";
    struct stat status {};
    ASSERT_EQ(::stat(file->c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // Reached by an address its certificate does not name: no public certificate for its name passes.
    manager.setTrustStatus(CertificateManager::trusted, platform::Certificate(server.certificate.get()), "10.0.0.2");
    const auto byAddress = engineTrustFor("https://10.0.0.2:8920/Videos/1/stream", system);
    ASSERT_TRUE(byAddress);
    // Reached by address, the name to verify is the certificate's media.lan, and the file holds
    // only the trusted certificate.
    EXPECT_EQ(byAddress->verifyHost, "media.lan");
    std::stringstream alone;
    alone << std::ifstream(byAddress->caFile).rdbuf();
    EXPECT_EQ(alone.str(), server.certificatePem());

    // Marking the certificate rejected for media.lan takes the trust away again.
    manager.setTrustStatus(CertificateManager::rejected, platform::Certificate(server.certificate.get()), "media.lan");
    EXPECT_FALSE(engineTrustFor("https://media.lan:8920/Videos/1/stream", system));
}

/// Whether `leaf` verifies for `host` against the authorities in `caFile` alone, as the engine checks.
bool verifies(const std::filesystem::path& caFile, const testing::TestIdentity& leaf, const std::string& host) {
    // The store is loaded from caFile alone, without the system's default paths, so only the
    // file's authorities can anchor a chain.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    if (X509_STORE_load_locations(store.get(), caFile.c_str(), nullptr) != 1)
        return false;
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    X509_STORE_CTX_init(context.get(), store.get(), leaf.certificate.get(), nullptr);
    // Flags 0 keep OpenSSL's default host matching; X509_verify_cert returns 1 only when both the
    // chain and the name check pass.
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(context.get()), host.c_str(), 0);
    return X509_verify_cert(context.get()) == 1;
}

// The system file holds two authorities. The trusted self-signed server verifies, and so do
// servers with certificates from a public authority, including the same host. Another self-signed
// certificate for the same name does not.
TEST(MpvTrustedCertificates, ServersOfThePublicAuthoritiesStillVerifyBesideTheTrustedOne) {
    testing::TestDataRoot dataRoot;
    const auto publicAuthority = testing::makeAuthority("Public Authority");
    const auto system = dataRoot.path() / "system-authorities.pem";
    std::ofstream(system) << testing::makeAuthority("Another Public Authority").certificatePem()
                          << publicAuthority.certificatePem();
    const auto selfSigned = testing::makeSelfSigned({"DNS:media.lan"});
    CertificateManager::defaultManager().setTrustStatus(CertificateManager::trusted,
                                                        platform::Certificate(selfSigned.certificate.get()), "media.lan");
    const auto trust = engineTrustFor("https://media.lan:8920/Videos/1/stream", system);
    ASSERT_TRUE(trust);
    const auto file = &trust->caFile;

    const struct {
        const char* name;
        testing::TestIdentity server;
        const char* host;
        bool verifies;
    } cases[] = {
        {"the trusted self-signed server", selfSigned, "media.lan", true},
        {"the same server moved to a public certificate", testing::makeLeaf(publicAuthority, {"DNS:media.lan"}),
         "media.lan", true},
        {"a public server it redirects to", testing::makeLeaf(publicAuthority, {"DNS:cdn.example"}), "cdn.example",
         true},
        {"another self-signed server", testing::makeSelfSigned({"DNS:media.lan"}), "media.lan", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verifies(*file, c.server, c.host), c.verifies);
    }
}

// Needs the system's CA bundle installed, and checks only that the file found contains at least
// one PEM certificate.
TEST(MpvTrustedCertificates, TheSystemsOwnBundleIsFound) {
    const auto system = systemAuthoritiesFile();
    ASSERT_TRUE(system) << "ca-certificates is installed";
    std::stringstream content;
    content << std::ifstream(*system).rdbuf();
    EXPECT_NE(content.str().find("-----BEGIN CERTIFICATE-----"), std::string::npos) << system->string();
}

} // namespace
} // namespace quro
