/*
 * Runs the shared keychain behaviour suite against the file-backed keychain and adds tests
 * specific to the file. These cover its permissions, base64 storage of values, refusal to touch a
 * file it cannot read as a keychain, and concurrent adds. The fixture builds a TestDataRoot before
 * the keychain path is read. Tests then inspect the file on disk through stat, a directory listing
 * and nlohmann::json.
 */
#include "platform/DataRoot.h"
#include "platform/KeychainFile.h"
#include "support/FileBytes.h"
#include "support/KeychainBackendSuite.h"
#include "support/ScopedUmask.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace quro::testing {
namespace {

namespace fs = std::filesystem;
using platform::KeychainFile;
using platform::KeychainItem;
using platform::KeychainStatus;
using platform::KeychainSynchronizable;

std::shared_ptr<platform::Keychain> emptyFileKeychain() {
    // Removes any file left at the shared path, so every suite instance starts from an empty
    // keychain.
    fs::remove(platform::DataRoot::keychainFile());
    return std::make_shared<KeychainFile>(platform::DataRoot::keychainFile());
}

INSTANTIATE_TEST_SUITE_P(File, KeychainBackendBehaviour,
                         ::testing::Values(KeychainBackend{"File", emptyFileKeychain}), keychainBackendName);

// Returns the permission bits including setuid, setgid and sticky, masked clear of the file-type
// bits, so 0600 compares directly. A failed stat is reported and yields mode 0.
unsigned modeOf(const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    return info.st_mode & 07777;
}

KeychainItem itemNamed(std::string account, std::string value) {
    // The account doubles as the generic value, and every item shares one access group, so
    // queryNamed with the same name finds it.
    return {.account = account, .generic = account, .accessGroup = "group.one", .value = std::move(value)};
}

platform::KeychainQuery queryNamed(std::string account) {
    return {.account = account,
            .generic = account,
            .accessGroup = "group.one",
            .synchronizable = KeychainSynchronizable::any};
}

class KeychainFileTest : public ::testing::Test {
protected:
    // Members initialize in declaration order, so dataRoot exists before file asks
    // DataRoot::keychainFile() for its path.
    TestDataRoot dataRoot;
    fs::path file = platform::DataRoot::keychainFile();
    KeychainFile keychain{file};
};

TEST_F(KeychainFileTest, TheFileIsReadableByItsOwnerOnlyWhateverTheUmaskOrAnEarlierMode) {
    // With umask 0, a file created with default permissions would be readable by everyone. Getting
    // 0600 shows the mode is set explicitly.
    const ScopedUmask permissive(0);
    ASSERT_EQ(keychain.add(itemNamed("first", "value")), KeychainStatus::success);
    EXPECT_EQ(modeOf(file), 0600u);

    // Widens the file to 0644; the next add must bring it back to 0600.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    ASSERT_EQ(keychain.add(itemNamed("second", "value")), KeychainStatus::success);
    EXPECT_EQ(modeOf(file), 0600u);

    // After two writes, the folder must hold keychain.json exactly once and no name beginning
    // "keychain.json.".
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(std::count(names.begin(), names.end(), "keychain.json"), 1);
    for (const auto& name : names)
        EXPECT_EQ(name.find("keychain.json."), std::string::npos) << "temporary file left: " << name;
}

TEST_F(KeychainFileTest, ValuesAreKeptBase64EncodedAndSurviveANewInstance) {
    // The explicit length 14 keeps the embedded NUL and the 0xff byte, which a C-string
    // constructor would cut off.
    const std::string value("tok\0en-\xff-value", 14);
    ASSERT_EQ(keychain.add(itemNamed("SERVER_CREDENTIALS_KEY", value)), KeychainStatus::success);

    const auto text = testing::fileBytes(file);
    // The raw bytes must not show the value's prefix; the value field holds only its base64 text.
    EXPECT_EQ(text.find("tok"), std::string::npos);
    const auto document = nlohmann::json::parse(text);
    ASSERT_EQ(document.at("items").size(), 1u);
    EXPECT_EQ(document["items"][0]["value"], "dG9rAGVuLf8tdmFsdWU=");
    EXPECT_EQ(document["items"][0]["account"], "SERVER_CREDENTIALS_KEY");

    KeychainFile reopened(file);
    const auto match = reopened.copyMatchingOne(queryNamed("SERVER_CREDENTIALS_KEY"));
    ASSERT_TRUE(match.item);
    EXPECT_EQ(match.item->value, value);
}

TEST_F(KeychainFileTest, AFileThatIsNotAKeychainIsReportedAndNeverOverwritten) {
    // In order: not JSON, no items, items not a list, an item without value, a string for
    // synchronizable, an accessible name the reader rejects, a value that is not base64, and an
    // account holding NUL.
    const std::vector<std::string> contents = {
        "not json",
        "{}",
        R"({"items": {}})",
        R"({"items": [{"account": "a", "generic": "a", "accessGroup": "g", "synchronizable": false,)"
        R"( "accessible": "default"}]})",
        R"({"items": [{"account": "a", "generic": "a", "accessGroup": "g", "synchronizable": "no",)"
        R"( "accessible": "default", "value": ""}]})",
        R"({"items": [{"account": "a", "generic": "a", "accessGroup": "g", "synchronizable": false,)"
        R"( "accessible": "always", "value": ""}]})",
        R"({"items": [{"account": "a", "generic": "a", "accessGroup": "g", "synchronizable": false,)"
        R"( "accessible": "default", "value": "not base64!"}]})",
        R"({"items": [{"account": "a\u0000", "generic": "a", "accessGroup": "g", "synchronizable": false,)"
        R"( "accessible": "default", "value": ""}]})",
    };
    for (const auto& content : contents) {
        SCOPED_TRACE(content);
        // Overwrites the file each round. Every operation must then return decode and leave the
        // bytes exactly as written.
        std::ofstream(file, std::ios::trunc) << content;

        EXPECT_EQ(keychain.add(itemNamed("key", "value")), KeychainStatus::decode);
        EXPECT_EQ(keychain.update(queryNamed("a"), {.value = "v", .accessible = std::nullopt}),
                  KeychainStatus::decode);
        EXPECT_EQ(keychain.copyMatchingOne(queryNamed("a")).status, KeychainStatus::decode);
        EXPECT_EQ(keychain.deleteMatching(queryNamed("a")), KeychainStatus::decode);
        EXPECT_EQ(keychain.deleteAllGenericPasswords(), KeychainStatus::decode);
        EXPECT_EQ(testing::fileBytes(file), content);
    }
}

TEST_F(KeychainFileTest, ConcurrentWritersLoseNoItem) {
    // 8 threads × 15 items = 120 distinct accounts. The file must list all 120, and each must read
    // back its own name as its value.
    constexpr int kThreads = 8;
    constexpr int kItemsPerThread = 15;
    std::vector<std::thread> writers;
    for (int thread = 0; thread < kThreads; ++thread)
        writers.emplace_back([this, thread] {
            for (int index = 0; index < kItemsPerThread; ++index) {
                const auto name = std::to_string(thread) + "-" + std::to_string(index);
                EXPECT_EQ(keychain.add(itemNamed(name, name)), KeychainStatus::success);
            }
        });
    for (auto& writer : writers)
        writer.join();

    const auto document = nlohmann::json::parse(testing::fileBytes(file));
    EXPECT_EQ(document.at("items").size(), static_cast<size_t>(kThreads * kItemsPerThread));
    for (int thread = 0; thread < kThreads; ++thread)
        for (int index = 0; index < kItemsPerThread; ++index) {
            const auto name = std::to_string(thread) + "-" + std::to_string(index);
            EXPECT_EQ(keychain.copyMatchingOne(queryNamed(name)).item.value_or(KeychainItem{}).value, name);
        }
}

} // namespace
} // namespace quro::testing
