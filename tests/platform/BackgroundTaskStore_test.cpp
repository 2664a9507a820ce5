/*
 * Checks that a store file written with the first, download-only tasks table opens under
 * BackgroundTaskStore, keeps its one download and then holds upload records. writeFirstSchemaFile
 * builds that file directly through SqliteDatabase at the path fileFor gives. The test opens the
 * store twice in turn, so the second open runs on a file the first has already brought up to date.
 * Each field then goes through add, load and save, and is compared.
 */
#include "platform/BackgroundTaskStore.h"
#include "platform/SqliteDatabase.h"
#include "platform/SqliteStatement.h"

#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

namespace quro::platform {
namespace {

using testing::TestDataRoot;

constexpr const char* kStoreIdentifier = "org.quro.client.test.Store";

/// A file as a build that kept downloads only left it: the first schema and one running download.
void writeFirstSchemaFile() {
    const auto file = BackgroundTaskStore::fileFor(kStoreIdentifier);
    std::filesystem::create_directories(file.parent_path());
    // Written at the path fileFor gives, so the store opened in the test reads this file.
    SqliteDatabase database(file);
    database.execute(R"sql(
CREATE TABLE tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    url TEXT NOT NULL,
    method TEXT NOT NULL,
    headers TEXT NOT NULL,
    description TEXT NOT NULL,
    partial TEXT NOT NULL,
    received INTEGER NOT NULL,
    expected INTEGER NOT NULL,
    validator TEXT NOT NULL,
    state INTEGER NOT NULL,
    status INTEGER NOT NULL
);
)sql");
    // One row with received 4096, expected 8192, state 0 and status 0, and headers as an array of
    // name and value pairs.
    database
        .prepare("INSERT INTO tasks (url, method, headers, description, partial, received, expected, validator, state, "
                 "status) VALUES (?, 'GET', '[[\"Accept\",\"*/*\"]]', '/Video/a.mkv', '/data/tmp/part', 4096, 8192, "
                 "'\"v1\"', 0, 0)")
        .bind(1, std::string_view("http://127.0.0.1:8096/Items/1/Download?api_key="))
        .run();
}

TEST(BackgroundTaskStore, AnOlderFileKeepsItsDownloadsAndGainsUploadsThatRoundTrip) {
    TestDataRoot root;
    writeFirstSchemaFile();

    BackgroundTaskRecord upload;
    upload.kind = BackgroundTaskRecord::Kind::upload;
    upload.url = "http://127.0.0.1:8096/Devices/CameraUploads?DeviceId=d1&Name=IMG_1.JPG&api_key=";
    upload.method = "POST";
    upload.headers.add("Content-Type", "image/jpeg");
    upload.bodyFile = root.path() / "Library/Caches/CameraUpload/s1/IMG_1.JPG";
    // An upload with the state downloaded and a status code, so both fields are checked through
    // the round trip.
    upload.state = BackgroundTaskRecord::State::downloaded;
    upload.statusCode = 201;
    {
        BackgroundTaskStore store(kStoreIdentifier);
        const auto records = store.load();
        // The first open must keep the older file's row.
        ASSERT_EQ(records.size(), 1u) << "the older file's download was lost";
        EXPECT_EQ(records[0].kind, BackgroundTaskRecord::Kind::download);
        EXPECT_EQ(records[0].url, "http://127.0.0.1:8096/Items/1/Download?api_key=");
        EXPECT_EQ(records[0].headers.value("Accept"), "*/*");
        EXPECT_EQ(records[0].taskDescription, "/Video/a.mkv");
        EXPECT_EQ(records[0].bytesReceived, 4096);
        EXPECT_EQ(records[0].validator, "\"v1\"");
        // The older row's state 0 is read as running.
        EXPECT_EQ(records[0].state, BackgroundTaskRecord::State::running);
        // The first table has no body file, so an older row reads back with an empty path.
        EXPECT_TRUE(records[0].bodyFile.empty());
        // add answers the new row's id, with 0 taken as failure.
        upload.id = store.add(upload);
        ASSERT_NE(upload.id, 0);
    }

    // Opened again: the added columns are there once, the rows as written.
    BackgroundTaskStore store(kStoreIdentifier);
    auto records = store.load();
    ASSERT_EQ(records.size(), 2u);
    // The test takes the rows in the order they were written, the older download first.
    const auto& found = records[1];
    EXPECT_EQ(found.id, upload.id);
    EXPECT_EQ(found.kind, BackgroundTaskRecord::Kind::upload);
    EXPECT_EQ(found.url, upload.url);
    EXPECT_EQ(found.method, "POST");
    EXPECT_EQ(found.headers.value("Content-Type"), "image/jpeg");
    EXPECT_EQ(found.bodyFile, upload.bodyFile);
    EXPECT_EQ(found.state, BackgroundTaskRecord::State::downloaded);
    EXPECT_EQ(found.statusCode, 201);

    auto running = found;
    running.state = BackgroundTaskRecord::State::running;
    running.bodyFile = root.path() / "other.jpg";
    // save rewrites the row with the same id, giving it a new state and body file.
    store.save(running);
    records = store.load();
    // Still two rows, so save replaced the upload's row rather than adding one.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].kind, BackgroundTaskRecord::Kind::upload);
    EXPECT_EQ(records[1].bodyFile, running.bodyFile);
    EXPECT_EQ(records[1].state, BackgroundTaskRecord::State::running);
    // The download row is left as it was.
    EXPECT_EQ(records[0].kind, BackgroundTaskRecord::Kind::download);
}

} // namespace
} // namespace quro::platform
