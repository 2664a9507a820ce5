// What every keychain backend must do alike. A backend's test file includes this once and
// instantiates the suite with a factory of fresh, empty keychains:
//   INSTANTIATE_TEST_SUITE_P(File, KeychainBackendBehaviour, ::testing::Values(KeychainBackend{...}),
//                            keychainBackendName);
#pragma once

#include "platform/Keychain.h"
#include "support/KeychainBackend.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace quro::testing {

// Each test starts from the keychain made in SetUp. Tests with several cases call the factory
// again for each case, so one case's items cannot turn the next case's first add into a duplicate
// or hide a removal.
class KeychainBackendBehaviour : public ::testing::TestWithParam<KeychainBackend> {
protected:
    using Item = platform::KeychainItem;
    using Query = platform::KeychainQuery;
    using Sync = platform::KeychainSynchronizable;
    using Access = platform::KeychainAccessibility;
    using Status = platform::KeychainStatus;

    // Runs after the fixture's members are built, so `dataRoot` already exists when the factory
    // runs, as KeychainBackend requires.
    void SetUp() override { keychain = GetParam().make(); }

    // `account` is copied into both the account and the generic attribute, so lookups by either
    // match. For example, item("key", false, "first") is a non-synchronizable item in "group.one"
    // with account and generic "key", platform-default accessibility and value "first".
    static Item item(std::string account, bool synchronizable, std::string value,
                     std::string group = "group.one") {
        return {.account = account,
                .generic = account,
                .accessGroup = std::move(group),
                .synchronizable = synchronizable,
                .accessible = Access::platformDefault,
                .value = std::move(value)};
    }

    // Finds what item() stored under the same name and group. Unlike an item, a query's
    // synchronizable state has three choices: yes, no or any.
    static Query query(std::string account, Sync synchronizable, std::string group = "group.one") {
        return {.account = account,
                .generic = account,
                .accessGroup = std::move(group),
                .synchronizable = synchronizable};
    }

    // Any status other than success, and a success that carries no item, both become nullopt. A
    // refused query therefore looks the same here as a missing item.
    std::optional<std::string> valueOf(const Query& wanted) {
        auto match = keychain->copyMatchingOne(wanted);
        if (match.status != Status::success || !match.item)
            return std::nullopt;
        return match.item->value;
    }

    // Declared before `keychain`, so it is built first and destroyed last; the keychain is
    // released while its data root still exists.
    TestDataRoot dataRoot;
    std::shared_ptr<platform::Keychain> keychain;
};

// Only account, access group and synchronizable state make an item unique: changing the generic
// attribute or the accessibility still collides, while changing any of the three key attributes
// adds a second item.
TEST_P(KeychainBackendBehaviour, AddRefusesASecondItemOfTheSameAccountGroupAndSynchronizableState) {
    struct Case {
        const char* name;
        Item second;
        int expected;
    };
    const Item first = item("key", false, "first");
    // Every candidate carries the value "second", so a second add that wrongly replaced the first
    // item would show up in the value check.
    auto changed = [&](auto change) {
        Item other = first;
        other.value = "second";
        change(other);
        return other;
    };
    const std::vector<Case> cases = {
        {"same attributes", changed([](Item&) {}), Status::duplicateItem},
        {"other generic attribute", changed([](Item& i) { i.generic = "other"; }), Status::duplicateItem},
        {"other accessibility", changed([](Item& i) { i.accessible = Access::afterFirstUnlock; }),
         Status::duplicateItem},
        {"other synchronizable state", changed([](Item& i) { i.synchronizable = true; }), Status::success},
        {"other access group", changed([](Item& i) { i.accessGroup = "group.two"; }), Status::success},
        {"other account", changed([](Item& i) { i.account = "other"; }), Status::success},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh keychain per case; otherwise the item a successful case added would remain in
        // the keychain for the cases after it.
        keychain = GetParam().make();
        ASSERT_EQ(keychain->add(first), Status::success);
        EXPECT_EQ(keychain->add(c.second), c.expected);
        // Whatever the second add answered, the first item keeps its value. The succeeding cases
        // differ in state, group or account, so this non-synchronizable "key" query in "group.one"
        // still finds only the first item.
        EXPECT_EQ(valueOf(query("key", Sync::no)), "first");
    }
}

TEST_P(KeychainBackendBehaviour, CopyAnswersTheValueBytesAndEveryAttribute) {
    // The literal holds ten written bytes, starting with a NUL. The length 11 also takes the
    // literal's terminating NUL, so the value starts and ends with a zero byte that C-string
    // handling would lose.
    const Item stored{.account = "account key",
                      .generic = "generic key",
                      .accessGroup = "group.one",
                      .synchronizable = true,
                      .accessible = Access::afterFirstUnlock,
                      .value = std::string("\0bin\xff\xfe ary", 11)};
    ASSERT_EQ(keychain->add(stored), Status::success);

    // Asks with Sync::yes and the stored generic attribute, the same values the item was stored
    // with.
    const auto match = keychain->copyMatchingOne({.account = "account key",
                                                  .generic = "generic key",
                                                  .accessGroup = "group.one",
                                                  .synchronizable = Sync::yes});
    ASSERT_EQ(match.status, Status::success);
    ASSERT_TRUE(match.item);
    EXPECT_EQ(match.item->account, stored.account);
    EXPECT_EQ(match.item->generic, stored.generic);
    EXPECT_EQ(match.item->accessGroup, stored.accessGroup);
    EXPECT_TRUE(match.item->synchronizable);
    EXPECT_EQ(match.item->accessible, Access::afterFirstUnlock);
    EXPECT_EQ(match.item->value, stored.value);
}

TEST_P(KeychainBackendBehaviour, ValueBytesComeBackUnchanged) {
    // The literal is split before "de" because a hex escape takes every hex digit that follows it;
    // "\xb8de" would be read as one escape. Explicit lengths keep the embedded NUL.
    const std::vector<std::string> values = {"",
                                             "plain",
                                             "\xc3\xbcnic\xc3\xb8"
                                             "de",
                                             std::string("nul\0inside", 10),
                                             "\xff\xfe\x80",
                                             std::string(5000, 'x')};
    int index = 0;
    for (const auto& value : values) {
        // Each value gets its own account, key0 to key5, so no add collides with an earlier one,
        // including the empty value.
        const auto account = "key" + std::to_string(index++);
        ASSERT_EQ(keychain->add(item(account, false, value)), Status::success) << account;
        EXPECT_EQ(valueOf(query(account, Sync::no)), value) << account;
    }
}

// One synchronizable item is stored. A query must ask for its state, either yes or any, and must
// match every other attribute exactly; "KEY" shows that account matching is case-sensitive.
TEST_P(KeychainBackendBehaviour, QueriesMatchTheAskedSynchronizableStateAndEveryOtherAttribute) {
    ASSERT_EQ(keychain->add(item("key", true, "synchronized")), Status::success);
    struct Case {
        const char* name;
        Query query;
        int expected;
    };
    auto withGeneric = [](Query q, std::string generic) {
        q.generic = std::move(generic);
        return q;
    };
    const std::vector<Case> cases = {
        {"synchronizable", query("key", Sync::yes), Status::success},
        {"either state", query("key", Sync::any), Status::success},
        {"not synchronizable", query("key", Sync::no), Status::itemNotFound},
        {"other access group", query("key", Sync::any, "group.two"), Status::itemNotFound},
        {"other generic attribute", withGeneric(query("key", Sync::any), "other"), Status::itemNotFound},
        {"other account", query("KEY", Sync::any), Status::itemNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto match = keychain->copyMatchingOne(c.query);
        EXPECT_EQ(match.status, c.expected);
        // An item comes back exactly when the status is success.
        EXPECT_EQ(match.item.has_value(), c.expected == Status::success);
    }
}

// The stored item is synchronizable, and deleteAllGenericPasswords leaves synchronizable items
// alone (see the DeleteAll test below). So it still finds nothing to delete, and the item survives
// every call.
TEST_P(KeychainBackendBehaviour, OperationsOnNothingAnswerItemNotFound) {
    ASSERT_EQ(keychain->add(item("synchronized", true, "kept")), Status::success);
    EXPECT_EQ(keychain->update(query("missing", Sync::any), {.value = "new", .accessible = std::nullopt}),
              Status::itemNotFound);
    EXPECT_EQ(keychain->copyMatchingOne(query("missing", Sync::any)).status, Status::itemNotFound);
    EXPECT_EQ(keychain->deleteMatching(query("missing", Sync::any)), Status::itemNotFound);
    EXPECT_EQ(keychain->deleteAllGenericPasswords(), Status::itemNotFound);
    EXPECT_EQ(valueOf(query("synchronized", Sync::yes)), "kept");
}

// Two "key" items that differ only in synchronizable state, plus a neighbour. The asked state
// decides which of the two take "new"; Sync::any updates both.
TEST_P(KeychainBackendBehaviour, UpdateChangesEveryItemOfTheAskedState) {
    struct Case {
        Sync asked;
        const char* expectedLocal;
        const char* expectedSynchronized;
    };
    const std::vector<Case> cases = {
        {Sync::any, "new", "new"},
        {Sync::yes, "local", "new"},
        {Sync::no, "new", "synchronized"},
    };
    for (const auto& c : cases) {
        // The state is traced as its enum number.
        SCOPED_TRACE(static_cast<int>(c.asked));
        keychain = GetParam().make();
        ASSERT_EQ(keychain->add(item("key", false, "local")), Status::success);
        ASSERT_EQ(keychain->add(item("key", true, "synchronized")), Status::success);
        ASSERT_EQ(keychain->add(item("neighbour", false, "untouched")), Status::success);

        EXPECT_EQ(keychain->update(query("key", c.asked), {.value = "new", .accessible = std::nullopt}),
                  Status::success);
        EXPECT_EQ(valueOf(query("key", Sync::no)), c.expectedLocal);
        EXPECT_EQ(valueOf(query("key", Sync::yes)), c.expectedSynchronized);
        EXPECT_EQ(valueOf(query("neighbour", Sync::no)), "untouched");
    }
}

// The item's generic attribute differs from its account, so the checks also show that an update
// leaves the generic attribute, group and synchronizable state as stored.
TEST_P(KeychainBackendBehaviour, UpdateChangesTheAccessibilityOnlyWhenGiven) {
    struct Case {
        Access stored;
        std::optional<Access> change;
        Access expected;
    };
    const std::vector<Case> cases = {
        {Access::afterFirstUnlock, std::nullopt, Access::afterFirstUnlock},
        {Access::platformDefault, std::nullopt, Access::platformDefault},
        {Access::platformDefault, Access::afterFirstUnlock, Access::afterFirstUnlock},
        {Access::afterFirstUnlock, Access::platformDefault, Access::platformDefault},
    };
    for (const auto& c : cases) {
        // The trace number is the stored accessibility's enum number times ten plus the change's
        // number, or plus 9 when no change is given.
        SCOPED_TRACE(static_cast<int>(c.stored) * 10 + (c.change ? static_cast<int>(*c.change) : 9));
        keychain = GetParam().make();
        Item stored = item("key", true, "old");
        stored.generic = "generic";
        stored.accessible = c.stored;
        ASSERT_EQ(keychain->add(stored), Status::success);

        Query wanted = query("key", Sync::any);
        wanted.generic = "generic";
        ASSERT_EQ(keychain->update(wanted, {.value = "new", .accessible = c.change}), Status::success);
        const auto match = keychain->copyMatchingOne(wanted);
        ASSERT_TRUE(match.item);
        EXPECT_EQ(match.item->value, "new");
        EXPECT_EQ(match.item->accessible, c.expected);
        EXPECT_EQ(match.item->generic, "generic");
        EXPECT_EQ(match.item->accessGroup, "group.one");
        EXPECT_TRUE(match.item->synchronizable);
    }
}

// The third item shares the account but lives in "group.two", so the delete must leave it. A
// repeated delete answers itemNotFound, which shows that nothing of the asked state remained.
TEST_P(KeychainBackendBehaviour, DeleteRemovesEveryItemOfTheAskedState) {
    struct Case {
        Sync asked;
        bool localRemains;
        bool synchronizedRemains;
    };
    const std::vector<Case> cases = {
        {Sync::any, false, false},
        {Sync::yes, true, false},
        {Sync::no, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.asked));
        keychain = GetParam().make();
        ASSERT_EQ(keychain->add(item("key", false, "local")), Status::success);
        ASSERT_EQ(keychain->add(item("key", true, "synchronized")), Status::success);
        ASSERT_EQ(keychain->add(item("key", false, "elsewhere", "group.two")), Status::success);

        EXPECT_EQ(keychain->deleteMatching(query("key", c.asked)), Status::success);
        EXPECT_EQ(valueOf(query("key", Sync::no)).has_value(), c.localRemains);
        EXPECT_EQ(valueOf(query("key", Sync::yes)).has_value(), c.synchronizedRemains);
        EXPECT_EQ(valueOf(query("key", Sync::no, "group.two")), "elsewhere");
        EXPECT_EQ(keychain->deleteMatching(query("key", c.asked)), Status::itemNotFound);
    }
}

// deleteAllGenericPasswords crosses access groups but keeps synchronizable items. Once nothing
// non-synchronizable is left, it answers itemNotFound.
TEST_P(KeychainBackendBehaviour, DeleteAllRemovesEveryNonSynchronizableItemOfEveryGroup) {
    ASSERT_EQ(keychain->add(item("one", false, "1")), Status::success);
    ASSERT_EQ(keychain->add(item("two", false, "2", "group.two")), Status::success);
    ASSERT_EQ(keychain->add(item("one", true, "kept")), Status::success);

    EXPECT_EQ(keychain->deleteAllGenericPasswords(), Status::success);
    EXPECT_FALSE(valueOf(query("one", Sync::no)));
    EXPECT_FALSE(valueOf(query("two", Sync::no, "group.two")));
    EXPECT_EQ(valueOf(query("one", Sync::yes)), "kept");
    EXPECT_EQ(keychain->deleteAllGenericPasswords(), Status::itemNotFound);
}

// Each invalid string, whether bytes that are not UTF-8 or an embedded NUL, is tried as an account
// and, in the add, as an access group. Every operation must refuse it with param.
TEST_P(KeychainBackendBehaviour, AttributesThatAreNotTextAreRefused) {
    const std::vector<std::string> accounts = {"\xff", "caf\xc3", std::string("nul\0key", 7)};
    for (const auto& account : accounts) {
        SCOPED_TRACE(account);
        EXPECT_EQ(keychain->add(item(account, false, "value")), Status::param);
        EXPECT_EQ(keychain->add(item("key", false, "value", account)), Status::param);
        EXPECT_EQ(keychain->update(query(account, Sync::any), {.value = "v", .accessible = std::nullopt}),
                  Status::param);
        EXPECT_EQ(keychain->copyMatchingOne(query(account, Sync::any)).status, Status::param);
        EXPECT_EQ(keychain->deleteMatching(query(account, Sync::any)), Status::param);
    }
    // None of the refused adds stored anything, so the keychain is still empty.
    EXPECT_EQ(keychain->deleteAllGenericPasswords(), Status::itemNotFound);
}

} // namespace quro::testing
