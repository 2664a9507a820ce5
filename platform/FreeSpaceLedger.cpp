/*
 * Keeps one shared ledger per device and folder, and lets each Writer check its next bytes against
 * the free space seen at the last statvfs, less what writers have taken, been granted or booked
 * since. A Writer calls start or book to look afresh and to book whole blocks for a known body,
 * then take before each append; take looks again only when the last look is stale or its own count
 * says no. Bytes granted by take sit in inFlight_ until that writer's next call settles them into
 * takenSinceLook_. A writer that has booked wakes the writers told waitForOthers when it releases,
 * with their callbacks run after the ledger lock is let go.
 */
#include "platform/FreeSpaceLedger.h"

#include "platform/NoDestructor.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <map>
#include <utility>

namespace quro::platform {

namespace {

// The map holds weak pointers, so a ledger lives only while some caller holds it; the mutex guards
// only the map, not the ledgers' own figures.
struct Ledgers {
    std::mutex mutex;
    /// By device and folder: a device number can come back for another file system once the
    /// first is unmounted.
    std::map<std::pair<dev_t, std::string>, std::weak_ptr<FreeSpaceLedger>> byFileSystem;
};

Ledgers& ledgers() {
    static NoDestructor<Ledgers> shared;
    return *shared;
}

// For example, 5000 bytes in 4096-byte blocks gives (5000 + 4095) / 4096 * 4096 = 8192; 0 gives 0.
std::uint64_t roundUp(std::uint64_t bytes, std::uint64_t block) { return (bytes + block - 1) / block * block; }

} // namespace

std::shared_ptr<FreeSpaceLedger> FreeSpaceLedger::of(const std::filesystem::path& folder) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0)
        return nullptr;
    auto& shared = ledgers();
    std::lock_guard lock(shared.mutex);
    // operator[] adds an empty slot for a new device and folder, whose lock() yields null below.
    auto& slot = shared.byFileSystem[{status.st_dev, folder.string()}];
    if (auto ledger = slot.lock())
        return ledger;
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<FreeSpaceLedger> ledger(new FreeSpaceLedger(folder));
    slot = ledger;
    // Dropping dead entries whenever a ledger is made keeps the map from growing; the slot just
    // filled is not expired.
    std::erase_if(shared.byFileSystem, [](const auto& entry) { return entry.second.expired(); });
    return ledger;
}

FreeSpaceLedger::FreeSpaceLedger(std::filesystem::path folder) : folder_(std::move(folder)) {}

// f_bavail counts blocks in f_frsize units; the floor of 1 keeps roundUp from dividing by zero.
// takenSinceLook_ restarts at zero because the new figure already shows those writes, while
// inFlight_ stays, as granted bytes may not be on disk yet.
bool FreeSpaceLedger::look() {
    struct statvfs status {};
    known_ = ::statvfs(folder_.c_str(), &status) == 0;
    if (!known_)
        return false;
    blockSize_ = std::max<std::uint64_t>(status.f_frsize, 1);
    free_ = static_cast<std::uint64_t>(status.f_bavail) * blockSize_;
    lookedAt_ = Clock::now();
    takenSinceLook_ = 0;
    return true;
}

// Each subtraction is checked first so none wraps. Example: free_ 100, taken 10, reserve 20,
// coming 30, othersBooked 50: 90 - 20 - 30 = 40 < 50, so waitForOthers; with othersBooked 0 and
// coming 80 it is noRoom.
FreeSpaceLedger::Room FreeSpaceLedger::room(std::uint64_t reserve, std::uint64_t othersBooked, std::uint64_t coming) const {
    const auto taken = takenSinceLook_ + inFlight_;
    const auto free = free_ > taken ? free_ - taken : 0;
    if (free >= reserve && free - reserve >= coming && free - reserve - coming >= othersBooked)
        return {Verdict::fits, free};
    if (free >= reserve && free - reserve >= coming && othersBooked > 0)
        return {Verdict::waitForOthers, free};
    return {Verdict::noRoom, free};
}

// With 4096-byte blocks and length 5000, count 3000 needs 8192 - 8192 = 0 new blocks since the
// last block is already taken; count 4000 needs 12288 - 8192 = 4096.
std::uint64_t FreeSpaceLedger::blocksFor(std::uint64_t length, std::uint64_t count) const {
    return roundUp(length + count, blockSize_) - roundUp(length, blockSize_);
}

// Callbacks are swapped out under the lock and run after it, so one may call back into the ledger
// without deadlock; the min keeps booked_ from wrapping.
void FreeSpaceLedger::letGo(std::uint64_t booked, bool wake) {
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lock(mutex_);
        booked_ -= std::min(booked, booked_);
        if (wake)
            waiting.swap(waiting_);
    }
    for (auto& callback : waiting)
        callback();
}

FreeSpaceLedger::Writer::Writer(std::shared_ptr<FreeSpaceLedger> ledger, std::uint64_t reserve, std::uint64_t fileLength,
                                std::function<void()> whenRoomIsLet)
    : ledger_(std::move(ledger)), reserve_(reserve), fileLength_(fileLength), whenRoomIsLet_(std::move(whenRoomIsLet)) {}

FreeSpaceLedger::Writer::~Writer() { release(); }

// letGo takes the ledger lock itself, so it is called only after this scope ends; waiting writers
// are woken only when this writer booked since its last release.
void FreeSpaceLedger::Writer::release() {
    {
        std::lock_guard lock(ledger_->mutex_);
        settle();
    }
    const auto booked = std::exchange(booked_, 0);
    ledger_->letGo(booked, std::exchange(hasBooked_, false));
}

void FreeSpaceLedger::Writer::restartAt(std::uint64_t length) {
    release();
    fileLength_ = length;
}

// When the file system cannot tell its free space, everything fits. The count excludes this
// writer's own booking from othersBooked, and a booking only ever grows here: a smaller ask keeps
// the larger booking.
FreeSpaceLedger::Verdict FreeSpaceLedger::Writer::ask(std::uint64_t coming) {
    auto& ledger = *ledger_;
    std::lock_guard lock(ledger.mutex_);
    settle();
    if (!ledger.look())
        return Verdict::fits;
    // One block more than the body's own: the file system may take one for its bookkeeping.
    const auto blocks = coming == 0 ? 0 : ledger.blocksFor(fileLength_, coming) + ledger.blockSize_;
    const auto room = ledger.room(reserve_, ledger.booked_ - booked_, blocks);
    lastFree_ = room.free;
    lastComing_ = coming;
    if (room.verdict == Verdict::waitForOthers)
        ledger.waiting_.push_back(whenRoomIsLet_);
    if (room.verdict == Verdict::fits && blocks > booked_) {
        ledger.booked_ += blocks - booked_;
        booked_ = blocks;
        hasBooked_ = true;
    }
    return room.verdict;
}

FreeSpaceLedger::Verdict FreeSpaceLedger::Writer::start() { return ask(0); }

FreeSpaceLedger::Verdict FreeSpaceLedger::Writer::book(std::uint64_t length) { return ask(length); }

FreeSpaceLedger::Verdict FreeSpaceLedger::Writer::take(std::uint64_t count) {
    auto& ledger = *ledger_;
    std::lock_guard lock(ledger.mutex_);
    settle();
    // A look is due after kLookInterval or once kLookBytes have been taken since the last one.
    const bool stale = Clock::now() - ledger.lookedAt_ >= kLookInterval || ledger.takenSinceLook_ >= kLookBytes;
    if ((stale || !ledger.known_) && !ledger.look())
        return Verdict::fits;
    const auto blocks = ledger.blocksFor(fileLength_, count);
    // The same block more as when booking, so that a body that keeps to its booking never stops.
    auto room = ledger.room(reserve_, ledger.booked_ - booked_, blocks + ledger.blockSize_);
    // When stale, the look above is already fresh, so a second one would tell nothing new.
    if (room.verdict != Verdict::fits && !stale) {
        // Our own count says no: room may have been made since the last look.
        if (!ledger.look())
            return Verdict::fits;
        room = ledger.room(reserve_, ledger.booked_ - booked_, blocks + ledger.blockSize_);
    }
    lastFree_ = room.free;
    lastComing_ = count;
    if (room.verdict == Verdict::waitForOthers)
        ledger.waiting_.push_back(whenRoomIsLet_);
    if (room.verdict != Verdict::fits)
        return room.verdict;
    // Granted blocks come out of this writer's booking first; settle above has already cleared the
    // previous take, so pending_ can be overwritten.
    const auto fromBooking = std::min(blocks, booked_);
    booked_ -= fromBooking;
    ledger.booked_ -= std::min(fromBooking, ledger.booked_);
    ledger.inFlight_ += blocks;
    pending_ = blocks;
    fileLength_ += count;
    return Verdict::fits;
}

// Moves the bytes granted by the last take from in-flight to taken, where they count toward
// kLookBytes.
void FreeSpaceLedger::Writer::settle() {
    if (pending_ == 0)
        return;
    auto& ledger = *ledger_;
    ledger.inFlight_ -= std::min(pending_, ledger.inFlight_);
    ledger.takenSinceLook_ += pending_;
    pending_ = 0;
}

std::string FreeSpaceLedger::Writer::describe() const {
    return std::to_string(lastFree_) + " bytes free, " + std::to_string(lastComing_) + " to come, " +
           std::to_string(reserve_) + " kept free";
}

} // namespace quro::platform
