// The free space of one file system as the body files written to it see it, one ledger per file
// system for the whole process, shared by every download writing there at once.
//
// Asking the file system before every write of a body costs more than the write on a fast disk.
// The ledger asks it when a writer starts, when a body is announced, and again after a while
// (`kLookInterval`, `kLookBytes`); between looks it counts what its writers wrote, by whole blocks,
// so that none of them takes the free space below its reserve. A file system that cannot tell its
// free space puts no limit on them.
//
// Room is promised: a writer whose body announces its length books that much (`book`), and the
// others keep clear of it. A writer that would fit but for the room booked by others is told to
// wait for them (`Verdict::waitForOthers`) and is called back once one of them lets its booking go.
//
// Threads: any; each ledger has its own lock, and callbacks run with no lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quro::platform {

class FreeSpaceLedger {
public:
    enum class Verdict {
        fits,
        /// There would be room but for what other writers have booked and not written yet.
        waitForOthers,
        /// Not even without the other writers' bookings.
        noRoom,
    };

    /// Another program's writes are noticed at the latest after this long or this many bytes of
    /// our own (and at once when our own count says no room is left).
    static constexpr std::chrono::milliseconds kLookInterval{100};
    static constexpr std::uint64_t kLookBytes = std::uint64_t{64} << 20;

    /// The ledger of the file system that holds `folder`, the same one for every caller while one
    /// of them holds it; null when the file system cannot be told.
    static std::shared_ptr<FreeSpaceLedger> of(const std::filesystem::path& folder);

    /// One file being written: what it has booked and written, and the file's length, whose last
    /// block is already taken. Used by one thread at a time; lets its booking go when destroyed.
    /// Each verdict `waitForOthers` has `whenRoomIsLet` called once, from any thread, as soon as
    /// another writer lets its booking go.
    class Writer {
    public:
        Writer(std::shared_ptr<FreeSpaceLedger> ledger, std::uint64_t reserve, std::uint64_t fileLength,
               std::function<void()> whenRoomIsLet);
        ~Writer();
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        /// Before an attempt: whether anything beyond the reserve and the others' bookings is free
        /// (asks the file system).
        Verdict start();
        /// The body will bring `length` more bytes: books them (asks the file system).
        Verdict book(std::uint64_t length);
        /// Before `count` more bytes are appended to the file; on `fits` they are counted as taken
        /// from then on.
        Verdict take(std::uint64_t count);
        /// The file was cut to `length` bytes; its booking is let go.
        void restartAt(std::uint64_t length);
        /// Lets the booking go, as when the writer stops.
        void release();
        /// The figures behind the last verdict, for a message.
        std::string describe() const;

    private:
        Verdict ask(std::uint64_t coming);
        /// Counts the bytes of the last `take` as written. Ledger lock held.
        void settle();

        std::shared_ptr<FreeSpaceLedger> ledger_;
        std::uint64_t reserve_;
        std::uint64_t fileLength_;
        std::function<void()> whenRoomIsLet_;
        /// Booked and not written yet.
        std::uint64_t booked_ = 0;
        /// Since the last release: others may wait for this writer's end.
        bool hasBooked_ = false;
        std::uint64_t pending_ = 0;
        std::uint64_t lastFree_ = 0;
        std::uint64_t lastComing_ = 0;
    };

    FreeSpaceLedger(const FreeSpaceLedger&) = delete;
    FreeSpaceLedger& operator=(const FreeSpaceLedger&) = delete;

private:
    using Clock = std::chrono::steady_clock;
    struct Room {
        Verdict verdict;
        std::uint64_t free;
    };

    explicit FreeSpaceLedger(std::filesystem::path folder);

    /// Asks the file system; false when it cannot tell. Lock held.
    bool look();
    /// Bytes beyond what was taken since the last look and `reserve`, with or without the others'
    /// bookings (`othersBooked`). Lock held.
    Room room(std::uint64_t reserve, std::uint64_t othersBooked, std::uint64_t coming) const;
    /// Whole blocks taken when a file of `length` bytes grows by `count`.
    std::uint64_t blocksFor(std::uint64_t length, std::uint64_t count) const;
    /// Lets `booked` bytes go; wakes the waiting writers when `wake`.
    void letGo(std::uint64_t booked, bool wake);

    const std::filesystem::path folder_;
    mutable std::mutex mutex_;
    bool known_ = false;
    std::uint64_t free_ = 0;
    std::uint64_t blockSize_ = 1;
    Clock::time_point lookedAt_{};
    /// Written since the last look, and granted but not yet written.
    std::uint64_t takenSinceLook_ = 0;
    std::uint64_t inFlight_ = 0;
    /// Booked by all writers and not written yet.
    std::uint64_t booked_ = 0;
    std::vector<std::function<void()>> waiting_;
};

} // namespace quro::platform
