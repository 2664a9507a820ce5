/*
 * Tests SettingsStore, a JSON-backed key-value store on one file. The file is read on first use,
 * not at construction, and writes leave only settings.json with owner-only mode. An unreadable
 * file is kept aside under a .corrupt name, numbered when one already exists. A failed write
 * returns or logs its error while the new value stays in memory. Observers are called once per
 * real change, after the store holds the new value, and may write to it or remove observers.
 * Update reads and writes as one step across threads, and standard() and group() give one shared
 * instance per file under the current data root.
 */
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/SettingsStore.h"
#include "support/FileBytes.h"
#include "support/PrivateTmpfs.h"
#include "support/TestDataRoot.h"

#include <fstream>
#include <gtest/gtest.h>
#include <latch>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace quro::platform {
namespace {

namespace fs = std::filesystem;
using Value = SettingsStore::Value;

// Lists the file names in folder, used to show that writes leave no temporary or backup files
// behind.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

class SettingsStoreTest : public ::testing::Test {
protected:
    testing::TestDataRoot root;
    fs::path folder = root.path() / "suite";
    // Each test gets its own folder inside a temporary data root, created in SetUp.
    fs::path file = folder / "settings.json";

    void SetUp() override { fs::create_directories(folder); }
};

// Setting nullptr removes the key just as remove does. A fresh instance reads back what the first
// one wrote before its destruction.
TEST_F(SettingsStoreTest, ValuesSurviveIntoAFreshInstanceOnTheSameFile) {
    {
        SettingsStore first(file);
        first.set("text", "hello");
        first.set("number", 42);
        first.set("flag", true);
        first.set("gone", "soon");
        first.remove("gone");
        first.set("nulled", "x");
        first.set("nulled", nullptr);
    }
    SettingsStore second(file);
    EXPECT_EQ(second.string("text"), "hello");
    EXPECT_EQ(second.object("number"), Value(42));
    EXPECT_EQ(second.object("flag"), Value(true));
    EXPECT_EQ(second.object("gone"), std::nullopt);
    EXPECT_EQ(second.object("nulled"), std::nullopt);
    // string() returns a value only for stored text, not for a number turned into text.
    EXPECT_EQ(second.string("number"), std::nullopt) << "a number is not text";
}

// The file written after construction is still read, which shows reading happens at first use.
TEST_F(SettingsStoreTest, ReadingCreatesNoFileAndTheFileIsReadOnlyOnFirstUse) {
    SettingsStore early(file);
    testing::writeFileBytes(file, R"({"late": "written after construction"})");
    EXPECT_EQ(early.string("late"), "written after construction");

    fs::remove(file);
    SettingsStore reader(file);
    // Reading a missing key from a missing file must not create the file.
    EXPECT_EQ(reader.object("anything"), std::nullopt);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(SettingsStoreTest, WritesLeaveOnlyTheSettingsFileWithOwnerOnlyMode) {
    testing::writeFileBytes(file, "{}");
    fs::permissions(file, fs::perms(0644));
    // A zero umask lets any mode the store asks for through, so a 0600 result comes from the store
    // itself, and the file's earlier 0644 must not survive.
    const mode_t previousMask = ::umask(0);
    {
        SettingsStore store(file);
        for (int i = 0; i < 20; ++i)
            store.set("counter", i);
        store.remove("counter");
        store.set("last", "value");
    }
    ::umask(previousMask);

    EXPECT_EQ(namesIn(folder), std::set<std::string>{"settings.json"});
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // After twenty sets, a remove and one more set, the file holds only the last value.
    EXPECT_EQ(Value::parse(testing::fileBytes(file)), Value({{"last", "value"}}));
}

TEST_F(SettingsStoreTest, ANewFileIsCreatedWithItsFolder) {
    const fs::path nested = root.path() / "new" / "deeper" / "settings.json";
    SettingsStore store(nested);
    store.set("key", "value");
    EXPECT_EQ(SettingsStore(nested).string("key"), "value");
}

TEST_F(SettingsStoreTest, AnUnreadableFileIsKeptAsideNotOverwritten) {
    // Each text is unreadable as a settings object: cut short, an array, a string, empty, or an
    // object followed by more text.
    const std::vector<std::string> unreadable = {"{\"half\": ", "[1, 2]", "\"text\"", "", "{} trailing"};
    for (const auto& text : unreadable) {
        SCOPED_TRACE(text);
        // Rebuilding the folder removes the previous case's .corrupt copy, so every case expects
        // the plain name.
        fs::remove_all(folder);
        fs::create_directories(folder);
        testing::writeFileBytes(file, text);

        ScopedLogCapture capture;
        SettingsStore store(file);
        EXPECT_EQ(store.object("half"), std::nullopt);
        store.set("fresh", "start");

        const fs::path aside = folder / "settings.json.corrupt";
        ASSERT_TRUE(fs::exists(aside));
        EXPECT_EQ(testing::fileBytes(aside), text);
        // The fresh value reaches the main file, showing the store carries on from an empty set of
        // values.
        EXPECT_EQ(SettingsStore(file).string("fresh"), "start");
        const auto lines = capture.sink().messages("Settings");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("settings.json.corrupt"), std::string::npos) << lines[0];
    }
}

TEST_F(SettingsStoreTest, ALaterUnreadableFileDoesNotReplaceAnEarlierCopy) {
    testing::writeFileBytes(file, "first broken");
    // Reading right away triggers the load, so each broken file is moved aside before the next is
    // written; the second copy takes .corrupt.1.
    SettingsStore(file).object("x");
    testing::writeFileBytes(file, "second broken");
    SettingsStore(file).object("x");

    EXPECT_EQ(testing::fileBytes(folder / "settings.json.corrupt"), "first broken");
    EXPECT_EQ(testing::fileBytes(folder / "settings.json.corrupt.1"), "second broken");
}

TEST_F(SettingsStoreTest, AFailedWriteIsLoggedAndTheValueStaysInMemory) {
    // A regular file where the folder should be makes every write of the store fail.
    testing::writeFileBytes(root.path() / "plain", "a file, not a folder");
    SettingsStore store(root.path() / "plain" / "settings.json");
    ScopedLogCapture capture;
    store.set("key", "value");
    EXPECT_EQ(store.string("key"), "value");
    const auto lines = capture.sink().messages("Settings");
    ASSERT_EQ(lines.size(), 1u);
    // rfind from position 0 checks that the line begins with this text.
    EXPECT_EQ(lines[0].rfind("Could not write settings file", 0), 0u) << lines[0];
}

/// Fills the disk of `folder` to its last byte with a file of another program's.
void fillDisk(const fs::path& folder) {
    // Writes 4096-byte blocks until a write or a flush fails, that is, until the file system is
    // full.
    std::ofstream ballast(folder / "ballast", std::ios::binary);
    const std::string block(4096, 'x');
    while (ballast.write(block.data(), static_cast<std::streamsize>(block.size())) && ballast.flush()) {
    }
}

TEST_F(SettingsStoreTest, AWriteAFullDiskCannotTakeSaysWhyAndTheNextWriteTriesAgain) {
    // Mounts a 64 KiB tmpfs over the folder; the test is skipped where mounting is not allowed.
    const testing::PrivateTmpfs disk(folder, 64 << 10);
    if (!disk.mounted())
        GTEST_SKIP() << "no small file system can be mounted here: " << disk.why();
    SettingsStore store(file);
    // set returns an error code that is false on success, so this first write must succeed while
    // there is room.
    ASSERT_FALSE(store.set("kept", "before"));
    fillDisk(folder);

    const auto error = store.set("key", "value");
    EXPECT_EQ(error, std::errc::no_space_on_device) << error.message();
    EXPECT_EQ(store.string("key"), "value") << "the change does not hold for this run";
    // The failed key is absent from the file, while the value saved before the disk filled still
    // reads back.
    EXPECT_EQ(SettingsStore(file).string("key"), std::nullopt);
    EXPECT_EQ(SettingsStore(file).string("kept"), "before") << "the failed write spoilt the file";

    // Room is made; writing the same value again saves it.
    fs::remove(folder / "ballast");
    // The store does not skip a write just because memory already holds the same value.
    EXPECT_FALSE(store.set("key", "value"));
    EXPECT_EQ(SettingsStore(file).string("key"), "value");
}

// An invalid byte in a key or a value is replaced by the UTF-8 replacement character, in memory
// and after reading the file again, so the key must be looked up in its replaced form.
TEST_F(SettingsStoreTest, TextThatIsNotUtf8ReadsBackAsItWasWritten) {
    SettingsStore store(file);
    store.set("bad\xff", std::string("a\xff") + "b");
    const std::string expected = "a\xEF\xBF\xBD"
                                 "b";
    EXPECT_EQ(store.string("bad\xEF\xBF\xBD"), expected);
    EXPECT_EQ(SettingsStore(file).string("bad\xEF\xBF\xBD"), expected);
}

// Absent values, arrays and objects read false. Numbers read true when their integer part is not
// zero, so 0.5 is false and 2.7 is true. Strings read true for true or yes in any case, or when
// they begin, after optional white space and a sign, with a nonzero number, so 12abc is true and
// +0 is false. y and "true " with its trailing space are false.
TEST(SettingsStoreBoolean, ReadsLikeThePlatform) {
    struct Case {
        std::optional<Value> stored;
        bool expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false},      {Value(true), true},
        {Value(false), false},      {Value(1), true},
        {Value(0), false},          {Value(-1), true},
        {Value(0.5), false},        {Value(2.7), true},
        {Value(0u), false},         {Value("true"), true},
        {Value("TRUE"), true},      {Value("Yes"), true},
        {Value("YES"), true},       {Value("no"), false},
        {Value("false"), false},    {Value("1"), true},
        {Value("0"), false},        {Value("05"), true},
        {Value(" 7"), true},        {Value("-3"), true},
        {Value("+0"), false},       {Value("12abc"), true},
        {Value("abc"), false},      {Value(""), false},
        {Value("y"), false},        {Value("true "), false},
        {Value::array({1}), false}, {Value::object({{"a", 1}}), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SettingsStore::booleanReading(c.stored), c.expected)
            << (c.stored ? c.stored->dump() : "absent");
}

// Setting the same value, removing an absent key and an update that keeps a key absent are not
// changes, and a change to another key is not heard, which leaves four calls.
TEST_F(SettingsStoreTest, ObserverHearsEachRealChangeOnceWithTheNewValue) {
    SettingsStore store(file);
    std::vector<std::optional<Value>> heard;
    store.observe("watched", [&heard](const std::optional<Value>& value) { heard.push_back(value); });

    store.set("watched", "a");
    store.set("watched", "a");
    store.set("other", "x");
    store.set("watched", "b");
    store.remove("watched");
    store.remove("watched");
    store.update("watched", [](const std::optional<Value>&) { return std::optional<Value>(); });
    store.update("watched", [](const std::optional<Value>&) { return std::optional<Value>(Value(3)); });

    const std::vector<std::optional<Value>> expected = {Value("a"), Value("b"), std::nullopt, Value(3)};
    EXPECT_EQ(heard, expected);
}

// The observer runs after the new value is stored, and it may call set from inside the
// notification.
TEST_F(SettingsStoreTest, ObserverSeesTheStoreAlreadyChangedAndMayWriteToIt) {
    SettingsStore store(file);
    std::optional<std::string> seenInStore;
    store.observe("source", [&](const std::optional<Value>&) {
        seenInStore = store.string("source");
        store.set("echo", "heard");
    });
    store.set("source", "new");
    EXPECT_EQ(seenInStore, "new");
    EXPECT_EQ(store.string("echo"), "heard");
}

// Removing itself from inside its own call stops later calls to it, without affecting the other
// observer on the same key.
TEST_F(SettingsStoreTest, ObserverMayRemoveItselfAndOthersStayRegistered) {
    SettingsStore store(file);
    int selfRemovingCalls = 0;
    int otherCalls = 0;
    SettingsStore::ObserverId selfId = 0;
    selfId = store.observe("key", [&](const std::optional<Value>&) {
        ++selfRemovingCalls;
        store.removeObserver(selfId);
    });
    const auto otherId = store.observe("key", [&](const std::optional<Value>&) { ++otherCalls; });

    store.set("key", 1);
    store.set("key", 2);
    EXPECT_EQ(selfRemovingCalls, 1);
    EXPECT_EQ(otherCalls, 2);

    store.removeObserver(otherId);
    store.set("key", 3);
    EXPECT_EQ(otherCalls, 2);
}

// The first observer removes the second before it is called, and the second must then be skipped
// in this same round.
TEST_F(SettingsStoreTest, ObserverRemovedByAnEarlierOneInTheSameRoundIsNotCalled) {
    SettingsStore store(file);
    SettingsStore::ObserverId second = 0;
    int secondCalls = 0;
    store.observe("key", [&](const std::optional<Value>&) { store.removeObserver(second); });
    second = store.observe("key", [&](const std::optional<Value>&) { ++secondCalls; });
    store.set("key", true);
    EXPECT_EQ(secondCalls, 0);
}

// Eight threads start together through the latch, and each increments 20 times. Any lost update
// would leave the count below 160, in memory or in the file.
TEST_F(SettingsStoreTest, UpdateReadsAndWritesAsOneStep) {
    SettingsStore store(file);
    constexpr int kThreads = 8;
    constexpr int kIncrements = 20;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kIncrements; ++i)
                store.update("count", [](const std::optional<Value>& current) {
                    return std::optional<Value>(current ? current->get<int>() + 1 : 1);
                });
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(store.object("count"), Value(kThreads * kIncrements));
    EXPECT_EQ(SettingsStore(file).object("count"), Value(kThreads * kIncrements));
}

// standard() returns the instance for DataRoot's settings file, and forFile gives that same
// instance for a path whose .. step leads to the same file. group() is a separate instance. A
// newer data root gets its own standard instance, and once it is gone the first root's instance
// and value return.
TEST(SettingsStoreInstances, OneSharedInstancePerFileAndTheSuitesFollowTheDataRoot) {
    testing::TestDataRoot first;
    SettingsStore& standard = SettingsStore::standard();
    EXPECT_EQ(standard.file(), DataRoot::settingsFile());
    EXPECT_EQ(&SettingsStore::forFile(first.path() / "Documents" / ".." / "settings.json"), &standard);
    EXPECT_EQ(SettingsStore::group().file(), DataRoot::groupSettingsFile());
    EXPECT_NE(&SettingsStore::group(), &standard);
    standard.set("root", "first");

    {
        testing::TestDataRoot second;
        EXPECT_NE(&SettingsStore::standard(), &standard);
        EXPECT_EQ(SettingsStore::standard().string("root"), std::nullopt);
    }
    EXPECT_EQ(SettingsStore::standard().string("root"), "first");
}

} // namespace
} // namespace quro::platform
