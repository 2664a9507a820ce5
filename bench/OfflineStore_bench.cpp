// The offline store: 10,000 decoded items with their LocalItems inserted and saved, and 1,000 of
// them looked up by server and id, against raw SQLite prepared statements writing and selecting the
// same rows with the same file settings. Lookups run at 10,000 and at 100,000 stored rows, to show
// that they stay logarithmic.
#include "Comparisons.h"
#include "QuroKitModel/ArchivedValueTransformers.h"
#include "QuroKitModel/OfflineDataController.h"
#include "QuroKitModel/OfflineStore.h"
#include "QuroKitModel/StoredItemRow.h"
#include "platform/SqliteTransaction.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <unistd.h>

namespace {

using namespace quro;
namespace fs = std::filesystem;

// Item count for each insert iteration, and also the batch size that populatedStore writes per
// transaction.
constexpr int kItems = 10'000;
constexpr int kLookups = 1'000;
// Server id written into every item's JSON and every LocalItem row; lookups filter on it.
const std::string kServer = "f1c2a0e9d8b74b35a3c1e2f4d5b6a7c8";

// Ids take the form "item-N". The same string is the item's Id and the LocalItem's itemId, so a
// lookup by id finds the row stored for index N.
std::string itemId(int i) {
    return "item-" + std::to_string(i);
}

/// JSON of a typical downloaded song or episode: user data, image tags, a media source with
/// streams, genres and provider ids.
std::string itemJson(int i) {
    // Every third index is a video episode and the rest are songs: i = 6 gives an episode with an
    // extra aac stream, and i = 7 gives a flac song.
    const bool song = i % 3 != 0;
    nlohmann::json streams = nlohmann::json::array();
    streams.push_back({{"Type", song ? "Audio" : "Video"}, {"Codec", song ? "flac" : "h264"}, {"Index", 0}});
    if (!song)
        streams.push_back({{"Type", "Audio"}, {"Codec", "aac"}, {"Language", "eng"}, {"Index", 1}});
    // ParentId and AlbumId group twelve consecutive items: i = 0..11 share parent-0, and i =
    // 12..23 share parent-1.
    nlohmann::json item = {
        {"Name", "Title number " + std::to_string(i)},
        {"ServerId", kServer},
        {"Id", itemId(i)},
        {"Etag", "etag" + std::to_string(i)},
        {"DateCreated", "2024-03-11T20:15:31.0000000Z"},
        {"CanDownload", true},
        {"SortName", "title number " + std::to_string(i)},
        {"RunTimeTicks", 1'800'000'000LL + i},
        {"ProductionYear", 1970 + i % 50},
        {"IsFolder", false},
        {"Type", song ? "Audio" : "Episode"},
        {"MediaType", song ? "Audio" : "Video"},
        {"ParentId", "parent-" + std::to_string(i / 12)},
        {"ImageTags", {{"Primary", "p" + std::to_string(i)}, {"Thumb", "t" + std::to_string(i)}}},
        {"Genres", {"Drama", "Comedy"}},
        {"ProviderIds", {{"Tmdb", std::to_string(1000 + i)}}},
        {"UserData", {{"PlaybackPositionTicks", i * 1000}, {"PlayCount", i % 4}, {"Played", i % 2 == 0}}},
        {"MediaSources",
         {{{"Id", itemId(i)}, {"Path", "/media/" + itemId(i)}, {"Container", song ? "flac" : "mkv"},
           {"MediaStreams", streams}}}},
    };
    // Only songs get the album and artist fields, merged into the object built above.
    if (song)
        item.update({{"Album", "Album"}, {"AlbumId", "album-" + std::to_string(i / 12)},
                     {"Artists", {"Band"}}, {"ArtistItems", {{{"Name", "Band"}, {"Id", "band"}}}}});
    return item.dump();
}

// The JSON texts are built once, on first use, and kept for the whole run. Each later call to
// decodedItems pays only for decoding.
const std::vector<std::string>& itemTexts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> all;
        for (int i = 0; i < kItems; ++i)
            all.push_back(itemJson(i));
        return all;
    }();
    return texts;
}

// Each call decodes new objects, so every insert iteration gets its own items. populatedStore can
// also rewrite Ids without touching another benchmark's copies.
std::vector<std::shared_ptr<BaseItemDto>> decodedItems() {
    std::vector<std::shared_ptr<BaseItemDto>> items;
    for (const auto& text : itemTexts())
        items.push_back(BaseItemDto::fromJson(text));
    return items;
}

// A per-process directory under the system temp folder, named by the process id. It is removed
// with everything in it on destruction, and any removal error is ignored.
class TemporaryFolder {
public:
    TemporaryFolder() : path_(fs::temp_directory_path() / ("quro-bench-" + std::to_string(getpid()))) {
        fs::create_directories(path_);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Removes the database file and its -wal and -shm companions, so a store opened at the
    // returned path starts empty. A file that does not exist is simply skipped.
    fs::path fresh(const std::string& name) {
        for (const auto* suffix : {"", "-wal", "-shm"})
            fs::remove(path_ / (name + suffix));
        return path_ / name;
    }

private:
    fs::path path_;
};

// A function-local static: the folder is made on first use and removed at program exit.
TemporaryFolder& folder() {
    static TemporaryFolder temporary;
    return temporary;
}

// Builds one placeholder per column, so three columns give "?, ?, ?".
std::string insertSql(const std::string& table, const std::vector<std::string>& columns) {
    std::string marks;
    for (std::size_t i = 0; i < columns.size(); ++i)
        marks += i == 0 ? "?" : ", ?";
    return "INSERT INTO \"" + table + "\" (" + OfflineStore::selectList(columns) + ") VALUES (" + marks + ")";
}

/// Raw prepared-statement inserts of ready rows: one item row and one LocalItem row per item, in one
/// transaction.
void rawInsertRows(OfflineStore& store, const std::vector<StoredRow>& rows, int firstId) {
    // Binds each row's values by position from 1, so a row's values must follow the order of
    // itemColumns. Every row is written inside one transaction that is committed at the end.
    auto& database = store.database();
    auto insertItem = database.prepare(insertSql("BaseItemDto", OfflineStore::itemColumns()));
    auto insertLocal = database.prepare(insertSql("LocalItem", OfflineStore::localItemColumns()));
    platform::SqliteTransaction transaction(database);
    int id = firstId;
    for (const auto& row : rows) {
        // The index restarts at 1 for every row because the same prepared statement is reused.
        int index = 1;
        for (const auto& value : row)
            insertItem.bind(index++, value);
        insertItem.run();
        // The new item's primary key is read right after its insert, before the next one, and
        // becomes the LocalItem's last bound value. This links the LocalItem to its item row.
        const auto itemPk = database.lastInsertRowId();
        // LocalItem ids count up from firstId, so successive batches get distinct ids.
        const auto localId = itemId(id++);
        insertLocal.bind(1, std::string_view(localId))
            .bind(2, std::string_view("media/" + localId))
            .bind(3, std::string_view(kServer))
            .bind(4, std::int64_t(4))
            .bind(5, std::int64_t(0))
            .bind(6, std::int64_t(0))
            .bind(7, itemPk);
        insertLocal.run();
    }
    transaction.commit();
}

// Decoding, opening the controller and calling managedObjectContext all happen while timing is
// paused. Destroying the controller is paused as well. The timed part is the inserts, the
// LocalItem setup and saveContext.
void insertAndSave(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // New items are decoded for every iteration, so each iteration inserts objects that no
        // controller has seen.
        auto items = decodedItems();
        auto controller = std::make_unique<OfflineDataController>(folder().fresh("figure.sqlite"));
        controller->managedObjectContext();
        state.ResumeTiming();
        for (const auto& item : items) {
            controller->insert(item);
            auto localItem = controller->newLocalItem();
            localItem->setItemId(item->Id);
            localItem->setServerId(item->ServerId);
            localItem->setStatus(SyncJobStatus::Completed);
            localItem->setLocalPath("media/" + item->Id);
            localItem->setItem(item);
        }
        controller->saveContext();
        state.PauseTiming();
        controller.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// Rows are converted from the decoded items once, before the loop. Only opening a fresh store is
// left untimed, so the timed part is the raw SQL inserts.
void rawInsert(benchmark::State& state) {
    registerArchivedValueTransformers();
    std::vector<StoredRow> rows;
    for (const auto& item : decodedItems())
        rows.push_back(storedItemRow(*item));
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<OfflineStore>(folder().fresh("baseline.sqlite"), std::chrono::seconds(5));
        state.ResumeTiming();
        rawInsertRows(*store, rows, 0);
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

/// A store file holding `rowCount` items with LocalItems, made once per size.
fs::path populatedStore(int rowCount) {
    const auto name = "lookup-" + std::to_string(rowCount) + ".sqlite";
    static std::map<int, fs::path> made;
    if (auto found = made.find(rowCount); found != made.end())
        return found->second;
    registerArchivedValueTransformers();
    const auto file = folder().fresh(name);
    // The store is a local, so it is closed when the function returns and before the file is read
    // by a lookup.
    OfflineStore store(file, std::chrono::seconds(5));
    const auto items = decodedItems();
    for (int first = 0; first < rowCount; first += kItems) {
        std::vector<StoredRow> rows;
        for (int i = 0; i < kItems && first + i < rowCount; ++i) {
            items[i]->Id = itemId(first + i);
            rows.push_back(storedItemRow(*items[i]));
        }
        rawInsertRows(store, rows, first);
    }
    made[rowCount] = file;
    return file;
}

// A fixed seed gives the same ids on every run. The lookup and rawSelect benchmarks at one row
// count therefore query the same ids. Each id indexes [0, rowCount), a range populatedStore fills
// completely. Repeated ids are possible.
std::vector<std::string> lookupIds(int rowCount) {
    std::mt19937 random(20261213);
    std::vector<std::string> ids;
    for (int i = 0; i < kLookups; ++i)
        ids.push_back(itemId(static_cast<int>(random() % static_cast<unsigned>(rowCount))));
    return ids;
}

// The controller is reset before every iteration with timing paused, so each iteration's lookups
// read from the file.
void lookup(benchmark::State& state, int rowCount) {
    const auto file = populatedStore(rowCount);
    const auto ids = lookupIds(rowCount);
    OfflineDataController controller(file);
    controller.managedObjectContext();
    for (auto _ : state) {
        state.PauseTiming();
        controller.reset(); // every iteration reads its records from the file
        state.ResumeTiming();
        for (const auto& id : ids) {
            auto found = controller.getLocalItem(kServer, id);
            // A missing LocalItem, or one without its item, stops the benchmark with an error
            // instead of timing a failed lookup.
            if (!found || !found->item()) {
                state.SkipWithError("a stored item was not found");
                return;
            }
            // Reading the name keeps the lookup and the item's load from being optimised away.
            benchmark::DoNotOptimize(found->item()->Name);
        }
    }
    state.SetItemsProcessed(state.iterations() * kLookups);
}

// The single prepared statement joins each LocalItem to its item row by primary key and filters on
// server and item id. It reads the same columns, prefixed by table alias.
void rawSelect(benchmark::State& state, int rowCount) {
    const auto file = populatedStore(rowCount);
    const auto ids = lookupIds(rowCount);
    platform::SqliteDatabase database(file);
    auto select = database.prepare("SELECT l.\"pk\", " + OfflineStore::selectList(OfflineStore::localItemColumns(), "l.") +
                                   ", " + OfflineStore::selectList(OfflineStore::itemColumns(), "i.") +
                                   " FROM \"LocalItem\" l JOIN \"BaseItemDto\" i ON i.\"pk\" = l.\"item\""
                                   " WHERE l.\"serverId\" = ? AND l.\"itemId\" = ?");
    for (auto _ : state) {
        for (const auto& id : ids) {
            select.bind(1, std::string_view(kServer)).bind(2, std::string_view(id));
            if (!select.step()) {
                state.SkipWithError("a stored item was not found");
                return;
            }
            // Reads every selected column from index 0, the LocalItem pk included, into one row.
            auto row = readStoredRow(select, 0, select.columnCount());
            benchmark::DoNotOptimize(row);
            // Resetting after each row lets the next bind and step run the statement again.
            select.reset();
        }
    }
    state.SetItemsProcessed(state.iterations() * kLookups);
}

// Each insert benchmark runs for at least two seconds of real time, so the wall-clock time of
// writing the file is what is measured.
BENCHMARK(insertAndSave)->Name("OfflineStore/insertAndSave")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(rawInsert)->Name("OfflineStore/rawInsert")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// The row count is passed to lookup and rawSelect as a captured argument.
BENCHMARK_CAPTURE(lookup, rows10k, kItems)->Name("OfflineStore/lookup10k")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(rawSelect, rows10k, kItems)->Name("OfflineStore/rawSelect10k")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(lookup, rows100k, 10 * kItems)->Name("OfflineStore/lookup100k")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(rawSelect, rows100k, 10 * kItems)->Name("OfflineStore/rawSelect100k")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// Each comparison names our store's figure first and the raw SQLite figure second.
QURO_BENCH_COMPARE(OfflineStoreInsert, "OfflineStore/insertAndSave", "OfflineStore/rawInsert", 1.5);
QURO_BENCH_COMPARE(OfflineStoreLookup10k, "OfflineStore/lookup10k", "OfflineStore/rawSelect10k", 1.5);
QURO_BENCH_COMPARE(OfflineStoreLookup100k, "OfflineStore/lookup100k", "OfflineStore/rawSelect100k", 1.5);
// Ten times the rows: an indexed lookup grows by a few levels of the index, far from ten times.
QURO_BENCH_COMPARE(OfflineStoreLookupGrowth, "OfflineStore/lookup100k", "OfflineStore/lookup10k", 2.0);
