/*
 * Tests for makeUuidString and vendorIdentifier, which return upper-case version 4 UUID strings.
 * Random UUIDs must match that form and must not repeat across 100 draws. A vendor identifier must
 * repeat for the same inputs, must differ per account and per data folder, and must not be the
 * machine id reformatted. The tests that need a vendor identifier skip when the no-argument call
 * finds no machine id.
 */
#include "platform/MachineIdentity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <unistd.h>
#include <vector>

namespace quro::platform {
namespace {

// Groups of 8-4-4-4-12 upper-case hex digits, with version nibble 4 opening the third group and
// variant nibble 8, 9, A or B opening the fourth, so lower-case output fails.
const std::regex kUpperUuid("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");

TEST(MachineIdentityTest, RandomUuidsAreUpperCaseVersion4AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto uuid = makeUuidString();
        EXPECT_TRUE(std::regex_match(uuid, kUpperUuid)) << uuid;
        seen.insert(uuid);
    }
    // The set drops duplicates, so a size of 100 means no two draws matched.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(MachineIdentityTest, VendorIdentifierIsStableAndHidesTheMachineId) {
    const auto first = vendorIdentifier();
    if (!first)
        GTEST_SKIP() << "no machine id on this machine";
    EXPECT_TRUE(std::regex_match(*first, kUpperUuid)) << *first;
    // Comparing the optionals checks that a second call gives the same value, not merely another
    // present one.
    EXPECT_EQ(vendorIdentifier(), first);

    // Dropping dashes and lower-casing turns the UUID back into 32 hex digits, the shape of a
    // machine-id line, so an identifier that merely reformats the machine id is caught below.
    std::string machineId;
    for (char c : *first)
        if (c != '-')
            machineId += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::ifstream file("/etc/machine-id");
    std::string raw;
    if (std::getline(file, raw)) {
        // Only the first 32 characters of the line are compared, and the check is skipped when the
        // file can't be read.
        EXPECT_NE(machineId, raw.substr(0, 32));
    }
}

TEST(MachineIdentityTest, EachAccountHasAVendorIdentifierOfItsOwn) {
    if (!vendorIdentifier())
        GTEST_SKIP() << "no machine id on this machine";
    // The no-argument form must equal passing the running uid.
    EXPECT_EQ(vendorIdentifier(), vendorIdentifier(::getuid())) << "the running account's";
    // These include root and uid 65534 as well as ordinary users, and the set-size check below
    // requires five distinct ids.
    const std::vector<uid_t> accounts{0, 1, 1000, 1001, 65534};
    std::set<std::string> seen;
    for (const uid_t account : accounts) {
        SCOPED_TRACE(account);
        const auto id = vendorIdentifier(account);
        ASSERT_TRUE(id);
        EXPECT_TRUE(std::regex_match(*id, kUpperUuid)) << *id;
        EXPECT_EQ(vendorIdentifier(account), id);
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), accounts.size());
}

TEST(MachineIdentityTest, EveryOtherDataFolderHasAVendorIdentifierOfItsOwn) {
    if (!vendorIdentifier())
        GTEST_SKIP() << "no machine id on this machine";
    const auto account = ::getuid();
    const std::vector<std::string> folders{"/home/alice/quro-second", "/home/alice/quro-third", "/srv/quro",
                                           "/home/bob/.local/share/quro"};
    // Seeding the set with two accounts' plain ids makes the final count of folders plus 2 also
    // prove that no folder id equals either of them.
    std::set<std::string> seen{*vendorIdentifier(account), *vendorIdentifier(account + 1)};
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder);
        const auto id = vendorIdentifier(account, folder);
        ASSERT_TRUE(id);
        EXPECT_TRUE(std::regex_match(*id, kUpperUuid)) << *id;
        EXPECT_EQ(vendorIdentifier(account, folder), id) << "not stable";
        EXPECT_NE(vendorIdentifier(account + 1, folder), id) << "another account's folder of that path shares it";
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), folders.size() + 2) << "two folders, or a folder and an account, share an id";
}

} // namespace
} // namespace quro::platform
