#include "connection/CertificateManager.h"

#include "platform/DataRoot.h"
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

platform::Certificate certificateOf(const testing::TestIdentity& identity) { return platform::Certificate(identity.certificate.get()); }

std::vector<std::uint8_t> base64Decode(const std::string& text) {
    std::vector<std::uint8_t> bytes(text.size());
    const int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    bytes.resize(static_cast<std::size_t>(length) - std::count(text.begin(), text.end(), '='));
    return bytes;
}

class CertificateManagerTest : public ::testing::Test {
protected:
    testing::TestDataRoot dataRoot;
    CertificateManager& manager = CertificateManager::defaultManager();
};

TEST_F(CertificateManagerTest, DefaultManagerIsOneInstance) {
    EXPECT_EQ(&CertificateManager::defaultManager(), &CertificateManager::defaultManager());
}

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
    EXPECT_EQ(rsaText->size() % 4, 0u);
    // PKCS #1 RSAPublicKey: the bare SEQUENCE of modulus and exponent, no algorithm identifier.
    auto der = base64Decode(*rsaText);
    const unsigned char* cursor = der.data();
    EVP_PKEY* parsed = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der.size()));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(parsed, rsaKey.get()), 1);
    EVP_PKEY_free(parsed);
}

TEST_F(CertificateManagerTest, DecisionsFollowTheKeyNotTheCertificate) {
    auto key = makeKey();
    auto first = certificateOf(makeSelfSigned(testing::kLoopbackNames, key));
    auto renewed = certificateOf(makeSelfSigned({"DNS:media.example"}, key));
    auto stranger = certificateOf(makeSelfSigned(testing::kLoopbackNames));

    EXPECT_EQ(manager.getTrustStatusForCertificate(first, nullptr), 0);
    manager.setTrustStatus(1, first, nullptr);
    EXPECT_EQ(manager.getTrustStatusForCertificate(first, nullptr), 1);
    EXPECT_EQ(manager.getTrustStatusForCertificate(renewed, nullptr), 1);
    EXPECT_EQ(manager.getTrustStatusForCertificate(stranger, nullptr), 0);

    manager.setTrustStatus(2, renewed, nullptr);
    EXPECT_EQ(manager.getTrustStatusForCertificate(first, nullptr), 2);
}

TEST_F(CertificateManagerTest, DecisionsLiveInTheTrustFileOnly) {
    auto certificate = certificateOf(makeSelfSigned(testing::kLoopbackNames));
    manager.setTrustStatus(1, certificate, nullptr);

    std::ifstream in(platform::DataRoot::trustFile());
    auto stored = nlohmann::json::parse(in);
    auto key = manager.publicKeyforCertificate(certificate, nullptr);
    ASSERT_TRUE(key);
    EXPECT_EQ(stored, nlohmann::json({{*key, 1}}));
    EXPECT_FALSE(std::filesystem::exists(platform::DataRoot::settingsFile()));
}

TEST_F(CertificateManagerTest, UnreadableTrustFileReadsUndecidedAndIsSetAsideOnWrite) {
    auto certificate = certificateOf(makeSelfSigned(testing::kLoopbackNames));
    std::filesystem::create_directories(platform::DataRoot::trustFile().parent_path());
    std::ofstream(platform::DataRoot::trustFile()) << "[not an object";
    EXPECT_EQ(manager.getTrustStatusForCertificate(certificate, nullptr), 0);

    manager.setTrustStatus(1, certificate, nullptr);
    EXPECT_EQ(manager.getTrustStatusForCertificate(certificate, nullptr), 1);
    EXPECT_TRUE(std::filesystem::exists(platform::DataRoot::trustFile().string() + ".corrupt"));
}

TEST_F(CertificateManagerTest, KeyWithoutExternalFormCountsAsRejectedAndStoresNothing) {
    auto certificate = certificateOf(makeSelfSigned(testing::kLoopbackNames, makeKey(KeyKind::ed25519)));
    EXPECT_FALSE(manager.publicKeyforCertificate(certificate, nullptr));
    EXPECT_EQ(manager.getTrustStatusForCertificate(certificate, nullptr), 2);
    manager.setTrustStatus(1, certificate, nullptr);
    EXPECT_EQ(manager.getTrustStatusForCertificate(certificate, nullptr), 2);
    EXPECT_FALSE(std::filesystem::exists(platform::DataRoot::trustFile()));
}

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
