/*
 * Tests CertificateManager's trust decisions for server certificates. A decision is stored under
 * the base64 text of the certificate's public key together with the host, in the trust file under
 * DataRoot. Certificates and keys are generated per test, and refusedChain packs a chain into a
 * ServerTrust as a failed TLS evaluation reports it. Statuses read as 0 when no decision exists, 1
 * for trusted and 2 for rejected. The checks cover the key text format, matching by key across
 * renewals, scoping to one host, adoption of older host-less entries, change notifications, the
 * file layout, and unreadable files. Every test uses the same default manager, and each expects to
 * start with no decisions.
 */
#include "connection/CertificateManager.h"

#include "platform/DataRoot.h"
#include "platform/NotificationCenter.h"
#include "platform/TrustStore.h"
#include "support/TestCertificates.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>

namespace quro {
namespace {

using testing::KeyKind;
using testing::makeKey;
using testing::makeSelfSigned;

constexpr std::string_view kHost = "media.lan";

// EVP_DecodeBlock counts padding as zero bytes, so the result is trimmed by the number of '='
// signs. A 65-byte EC point is 88 characters with one '=', so 66 minus 1 gives 65.
std::vector<std::uint8_t> base64Decode(const std::string& text) {
    std::vector<std::uint8_t> bytes(text.size());
    const int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    bytes.resize(static_cast<std::size_t>(length) - std::count(text.begin(), text.end(), '='));
    return bytes;
}

class CertificateManagerTest : public ::testing::Test {
protected:
    testing::TestDataRoot dataRoot;
    // A reference to the process-wide default manager, not a per-test object.
    CertificateManager& manager = CertificateManager::defaultManager();
};

TEST_F(CertificateManagerTest, DefaultManagerIsOneInstance) {
    EXPECT_EQ(&CertificateManager::defaultManager(), &CertificateManager::defaultManager());
}

// An EC key is sent as the 65-byte uncompressed point, which starts with 0x04. An RSA key is sent
// as its DER, which must parse back to an equal key. Neither may contain line breaks.
TEST_F(CertificateManagerTest, PublicKeyTextIsBase64OfTheKeysExternalForm) {
    auto ecKey = makeKey(KeyKind::ec);
    auto rsaKey = makeKey(KeyKind::rsa);

    auto ecText = manager.publicKeyforCertificate(certificateOf(makeSelfSigned(testing::kLoopbackNames, ecKey)), nullptr);
    ASSERT_TRUE(ecText);
    EXPECT_EQ(ecText->find('\n'), std::string::npos);
    auto point = base64Decode(*ecText);
    ASSERT_EQ(point.size(), 65u) << "an uncompressed P-256 point";
    EXPECT_EQ(point[0], 0x04);

    auto rsaText = manager.publicKeyforCertificate(certificateOf(makeSelfSigned(testing::kLoopbackNames, rsaKey)), nullptr);
    ASSERT_TRUE(rsaText);
    EXPECT_EQ(rsaText->find('\n'), std::string::npos);
    // Padded base64 length is always a multiple of 4.
    EXPECT_EQ(rsaText->size() % 4, 0u);
    // PKCS #1 RSAPublicKey: the bare SEQUENCE of modulus and exponent, no algorithm identifier.
    auto der = base64Decode(*rsaText);
    const unsigned char* cursor = der.data();
    EVP_PKEY* parsed = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der.size()));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(parsed, rsaKey.get()), 1);
    EVP_PKEY_free(parsed);
}

// Decisions follow the key. A renewed certificate with the same key but another name shares its
// status, and a write through either certificate changes both. A different key reads 0.
TEST_F(CertificateManagerTest, DecisionsFollowTheKeyNotTheCertificate) {
    auto key = makeKey();
    auto first = certificateOf(makeSelfSigned(testing::kLoopbackNames, key));
    auto renewed = certificateOf(makeSelfSigned({"DNS:media.example"}, key));
    auto stranger = certificateOf(makeSelfSigned(testing::kLoopbackNames));

    EXPECT_EQ(manager.getTrustStatusForCertificate(first, kHost), 0);
    manager.setTrustStatus(1, first, kHost);
    EXPECT_EQ(manager.getTrustStatusForCertificate(first, kHost), 1);
    EXPECT_EQ(manager.getTrustStatusForCertificate(renewed, kHost), 1);
    EXPECT_EQ(manager.getTrustStatusForCertificate(stranger, kHost), 0);

    manager.setTrustStatus(2, renewed, kHost);
    EXPECT_EQ(manager.getTrustStatusForCertificate(first, kHost), 2);
}

/// A chain as the TLS layer reports a refused one: server certificate first.
platform::ServerTrust refusedChain(const std::vector<const testing::TestIdentity*>& chain, std::string host) {
    std::vector<platform::Certificate> certificates;
    for (const auto* identity : chain)
        certificates.push_back(certificateOf(*identity));
    // The chain is marked as failed evaluation with a "refused" reason. An empty host or chain is
    // passed through unchanged.
    return platform::ServerTrust(std::move(certificates), false, "refused", std::move(host));
}

TEST_F(CertificateManagerTest, ADecisionCoversOneServerCertificateOnOneHost) {
    // The authority stands for a public root: its chains fail only where the name does not match.
    auto authority = testing::makeAuthority("Quro Public Root");
    auto server = testing::makeLeaf(authority, {"DNS:media.example"});
    auto neighbour = testing::makeLeaf(authority, {"DNS:media.example"});
    // The decision binds the server certificate and the host "media.lan". The root in the chain
    // does not carry it.
    manager.setTrustStatus(CertificateManager::trusted, refusedChain({&server, &authority}, "media.lan"));

    struct Case {
        const char* name;
        platform::ServerTrust trust;
        std::int64_t status;
    };
    // Hosts compare without case. A sibling leaf, another host, or the root alone reads 0. A chain
    // with no host or no certificates reads 2 outright.
    const std::vector<Case> cases = {
        {"the server on its host", refusedChain({&server, &authority}, "media.lan"), 1},
        {"host written otherwise", refusedChain({&server, &authority}, "Media.LAN"), 1},
        {"another server under the same root", refusedChain({&neighbour, &authority}, "media.lan"), 0},
        {"the server on another host", refusedChain({&server, &authority}, "other.lan"), 0},
        {"the root itself presented", refusedChain({&authority}, "media.lan"), 0},
        {"no host", refusedChain({&server, &authority}, ""), 2},
        {"no chain", refusedChain({}, "media.lan"), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(manager.getTrustStatus(c.trust), c.status);
    }
}

// A host-less entry under the last certificate's key is adopted on the first host it is read for,
// bound to that leaf, and then removed. Afterwards another host or a sibling leaf reads 0. A
// rejected self-signed entry moves the same way.
TEST_F(CertificateManagerTest, AnEarlierHostlessDecisionServesTheFirstHostItIsMetOnOnly) {
    auto authority = testing::makeAuthority("Quro Private Authority");
    auto server = testing::makeLeaf(authority, {"DNS:media.lan"});
    auto neighbour = testing::makeLeaf(authority, {"DNS:media.lan"});
    auto selfSigned = makeSelfSigned({"DNS:box.lan"});
    // Earlier builds stored the status under the key of the chain's last certificate, alone.
    const auto authorityKey = manager.publicKeyforCertificate(certificateOf(authority), nullptr);
    const auto selfSignedKey = manager.publicKeyforCertificate(certificateOf(selfSigned), nullptr);
    ASSERT_TRUE(authorityKey && selfSignedKey);
    platform::TrustStore::setValue(*authorityKey, CertificateManager::trusted);
    platform::TrustStore::setValue(*selfSignedKey, CertificateManager::rejected);

    EXPECT_EQ(manager.getTrustStatus(refusedChain({&server, &authority}, "media.lan")), 1);
    EXPECT_EQ(manager.getTrustStatus(refusedChain({&server, &authority}, "media.lan")), 1) << "kept for its host";
    EXPECT_EQ(manager.getTrustStatus(refusedChain({&server, &authority}, "other.lan")), 0);
    EXPECT_EQ(manager.getTrustStatus(refusedChain({&neighbour, &authority}, "media.lan")), 0);
    EXPECT_FALSE(platform::TrustStore::value(*authorityKey)) << "the host-less entry is gone";

    EXPECT_EQ(manager.getTrustStatus(refusedChain({&selfSigned}, "box.lan")), 2);
    EXPECT_EQ(manager.getTrustStatus(refusedChain({&selfSigned}, "box.lan")), 2);
    EXPECT_EQ(manager.getTrustStatus(refusedChain({&selfSigned}, "other.lan")), 0);
}

// A host-less entry is adopted only when its certificate really signed the leaf. An impostor
// authority with the same name signs the forged leaf, so that chain reads 0. A lone self-signed
// certificate counts as its own signer.
TEST_F(CertificateManagerTest, AnEarlierHostlessDecisionIsAdoptedOnlyForAChainItsCertificateSigned) {
    auto authority = testing::makeAuthority("Quro Private Authority");
    auto impostor = testing::makeAuthority("Quro Private Authority");
    auto forged = testing::makeLeaf(impostor, {"DNS:media.lan"});
    auto genuine = testing::makeLeaf(authority, {"DNS:media.lan"});
    auto selfSigned = makeSelfSigned({"DNS:box.lan"});
    const auto authorityKey = manager.publicKeyforCertificate(certificateOf(authority), nullptr);
    const auto selfSignedKey = manager.publicKeyforCertificate(certificateOf(selfSigned), nullptr);
    ASSERT_TRUE(authorityKey && selfSignedKey);
    platform::TrustStore::setValue(*authorityKey, CertificateManager::trusted);
    platform::TrustStore::setValue(*selfSignedKey, CertificateManager::trusted);
    struct Case {
        const char* name;
        platform::ServerTrust trust;
        std::int64_t status;
    };
    const std::vector<Case> cases = {
        {"leaf that only names the authority", refusedChain({&forged, &authority}, "media.lan"), 0},
        {"leaf the authority signed", refusedChain({&genuine, &authority}, "media.lan"), 1},
        {"the decided self-signed certificate alone", refusedChain({&selfSigned}, "box.lan"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(manager.getTrustStatus(c.trust), c.status);
    }
    // The decision made for the genuine leaf is tied to that leaf, so the forged one still reads
    // 0.
    EXPECT_EQ(manager.getTrustStatus(refusedChain({&forged, &authority}, "media.lan")), 0)
        << "the forged leaf is not covered by the decision bound to the genuine one";
}

// Each stored change is announced as a HostTrustDecision with the host lowercased, the status and
// the leaf's PEM. A renewed certificate with the same key reads trusted, but the stored PEM stays
// the old one until handshakeDidComplete. That call then replaces the entry and announces the
// change.
TEST_F(CertificateManagerTest, EveryStoredDecisionIsAnnouncedWithTheServersCertificate) {
    std::vector<platform::HostTrustDecision> announced;
    auto token = platform::NotificationCenter::defaultCenter().observe(
        std::string(platform::kTrustDecisionDidChangeNotification), [&](const platform::Notification& notification) {
            if (const auto* decision = std::any_cast<platform::HostTrustDecision>(&notification.object))
                announced.push_back(*decision);
        });
    auto key = makeKey();
    auto first = makeSelfSigned({"DNS:media.lan"}, key);
    auto renewed = makeSelfSigned({"DNS:media.lan"}, key);
    manager.setTrustStatus(CertificateManager::trusted, refusedChain({&first}, "Media.lan"));
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].host, "media.lan");
    EXPECT_EQ(announced[0].status, CertificateManager::trusted);
    EXPECT_EQ(announced[0].certificatePem, first.certificatePem());

    EXPECT_EQ(manager.getTrustStatus(refusedChain({&first}, "media.lan")), 1);
    EXPECT_EQ(announced.size(), 1u) << "reading the same certificate announces nothing";
    EXPECT_EQ(manager.getTrustStatus(refusedChain({&renewed}, "media.lan")), 1);
    EXPECT_EQ(announced.size(), 1u) << "a renewed certificate waits for a handshake to prove its key";
    EXPECT_EQ(platform::TrustStore::hostDecisions()[0].certificatePem, first.certificatePem());
    manager.handshakeDidComplete(refusedChain({&renewed}, "media.lan"));
    ASSERT_EQ(announced.size(), 2u) << "a renewed certificate is handed on";
    EXPECT_EQ(announced[1].certificatePem, renewed.certificatePem());
    // Exactly one decision remains, and it equals the second announcement.
    EXPECT_EQ(platform::TrustStore::hostDecisions(), std::vector<platform::HostTrustDecision>{announced[1]});
}

// The trust file holds one "hostDecisions" array of host, key, status and certificate PEM. Nothing
// is written to the settings file.
TEST_F(CertificateManagerTest, DecisionsLiveInTheTrustFileOnly) {
    auto certificate = certificateOf(makeSelfSigned(testing::kLoopbackNames));
    manager.setTrustStatus(1, certificate, kHost);

    std::ifstream in(platform::DataRoot::trustFile());
    auto stored = nlohmann::json::parse(in);
    auto key = manager.publicKeyforCertificate(certificate, nullptr);
    ASSERT_TRUE(key);
    EXPECT_EQ(stored, nlohmann::json::parse(R"({"hostDecisions": [{"host": "media.lan", "key": ")" + *key +
                                            R"(", "status": 1, "certificate": )" +
                                            nlohmann::json(certificate.pem()).dump() + "}]}"));
    EXPECT_FALSE(std::filesystem::exists(platform::DataRoot::settingsFile()));
}

// Unparseable trust text reads as undecided. The next write moves that file aside to "<trust
// file>.corrupt" and stores the new decision.
TEST_F(CertificateManagerTest, UnreadableTrustFileReadsUndecidedAndIsSetAsideOnWrite) {
    auto certificate = certificateOf(makeSelfSigned(testing::kLoopbackNames));
    std::filesystem::create_directories(platform::DataRoot::trustFile().parent_path());
    std::ofstream(platform::DataRoot::trustFile()) << "[not an object";
    EXPECT_EQ(manager.getTrustStatusForCertificate(certificate, kHost), 0);

    manager.setTrustStatus(1, certificate, kHost);
    EXPECT_EQ(manager.getTrustStatusForCertificate(certificate, kHost), 1);
    EXPECT_TRUE(std::filesystem::exists(platform::DataRoot::trustFile().string() + ".corrupt"));
}

// publicKeyforCertificate gives no text for an Ed25519 key, so such a certificate reads 2. A trust
// decision for it is dropped without creating the trust file.
TEST_F(CertificateManagerTest, KeyWithoutExternalFormCountsAsRejectedAndStoresNothing) {
    auto certificate = certificateOf(makeSelfSigned(testing::kLoopbackNames, makeKey(KeyKind::ed25519)));
    EXPECT_FALSE(manager.publicKeyforCertificate(certificate, nullptr));
    EXPECT_EQ(manager.getTrustStatusForCertificate(certificate, kHost), 2);
    manager.setTrustStatus(1, certificate, kHost);
    EXPECT_EQ(manager.getTrustStatusForCertificate(certificate, kHost), 2);
    EXPECT_FALSE(std::filesystem::exists(platform::DataRoot::trustFile()));
}

// Base64 of the raw bytes read from the key must equal the text from the certificate. A missing
// key gives no bytes.
TEST_F(CertificateManagerTest, KeyBytesComeFromTheKeyItself) {
    auto key = makeKey();
    auto certificate = certificateOf(makeSelfSigned(testing::kLoopbackNames, key));
    auto bytes = manager.getPublicKeyDataFromKeyRef(certificate.copyKey());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(platform::base64Encode(*bytes), manager.publicKeyforCertificate(certificate, nullptr));
    EXPECT_FALSE(manager.getPublicKeyDataFromKeyRef(std::nullopt));
}

} // namespace
} // namespace quro
