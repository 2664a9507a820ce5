/*
 * Implements the sequence of writing beside the target, flushing, renaming and flushing the
 * folder, using raw POSIX calls and returning errno as a generic std::error_code.
 * writeFileAtomically and copyBeside both create a hidden temporary beside the target through
 * createBeside and end through finishBeside. finishBeside flushes, closes, renames and syncs the
 * folder, or unlinks the temporary on any error. moveFileIntoPlace flushes and renames its source
 * directly, and falls back to copyBeside only when rename reports a cross-device move. Every flush
 * goes through one helper that reports the flushed path to the test observer under a mutex.
 */
#include "platform/AtomicFile.h"

#include "platform/NoDestructor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace quro::platform {

namespace fs = std::filesystem;

namespace {

std::mutex observerMutex;
std::function<void(const fs::path&)>& observerSlot() {
    static NoDestructor<std::function<void(const fs::path&)>> observer;
    return *observer;
}

// Must run right after the failing call, because any later system call, such as a close, may
// overwrite errno.
std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

std::error_code flush(int descriptor, const fs::path& path) {
    if (::fsync(descriptor) != 0)
        return lastError();
    // The observer runs with this mutex held, so it must not call setSyncObserverForTesting, which
    // takes the same non-recursive mutex.
    std::lock_guard lock(observerMutex);
    if (observerSlot())
        observerSlot()(path);
    return {};
}

std::error_code writeAll(int descriptor, std::string_view text) {
    while (!text.empty()) {
        const auto count = ::write(descriptor, text.data(), text.size());
        // write may store fewer bytes than asked: for 100000 bytes a first call might write 65536,
        // the prefix is dropped, and the loop sends the remaining 34464.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return lastError();
        // A zero count would otherwise loop forever without progress, so it becomes an I/O error.
        if (count == 0)
            return std::make_error_code(std::errc::io_error);
        text.remove_prefix(static_cast<std::size_t>(count));
    }
    return {};
}

/// A new file beside `destination`, mode 0600, open for writing; its name is stored in `name`.
int createBeside(const fs::path& destination, std::string& name) {
    // For /d/report.json the template is /d/.report.json.XXXXXX. mkostemp replaces the X's in the
    // string in place, and staying in the same folder keeps the later rename within one file
    // system.
    name = (destination.parent_path() / ("." + destination.filename().string() + ".XXXXXX")).string();
    // mkostemp opens with O_CREAT | O_EXCL and mode 0600.
    return ::mkostemp(name.data(), O_CLOEXEC);
}

/// Flushes and closes `descriptor`, then renames `name` over `destination`; removes `name` on failure.
std::error_code finishBeside(int descriptor, const std::string& name, const fs::path& destination, std::error_code error) {
    // An error passed in skips the flush, but the descriptor is still closed and the temporary
    // removed.
    if (!error)
        error = flush(descriptor, name);
    if (::close(descriptor) != 0 && !error)
        error = lastError();
    if (!error && ::rename(name.c_str(), destination.c_str()) != 0)
        error = lastError();
    if (error) {
        ::unlink(name.c_str());
        return error;
    }
    // The rename has already happened here, so a failing folder flush returns an error even though
    // the destination holds the new file.
    return syncFolder(destination.parent_path());
}

std::error_code copyBeside(const fs::path& source, const fs::path& destination) {
    const int input = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0)
        return lastError();
    std::string name;
    const int output = createBeside(destination, name);
    if (output < 0) {
        // Captured before close(input) so that the close cannot change errno.
        const auto error = lastError();
        ::close(input);
        return error;
    }
    std::error_code error;
    char buffer[1 << 16];
    for (;;) {
        const auto count = ::read(input, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            error = lastError();
        // Zero marks end of file, and a negative count has already set error; either one stops the
        // copy.
        if (count <= 0)
            break;
        if ((error = writeAll(output, std::string_view(buffer, static_cast<std::size_t>(count)))))
            break;
    }
    ::close(input);
    // input is closed in every case. A read or write error makes finishBeside skip the flush and
    // unlink the partial copy, and source stays where it was.
    return finishBeside(output, name, destination, error);
}

} // namespace

std::error_code writeFileAtomically(const fs::path& file, std::string_view contents) {
    std::string name;
    const int descriptor = createBeside(file, name);
    if (descriptor < 0)
        return lastError();
    // writeAll runs before finishBeside, and its result decides whether the temporary is flushed
    // and renamed or removed.
    return finishBeside(descriptor, name, file, writeAll(descriptor, contents));
}

std::error_code moveFileIntoPlace(const fs::path& source, const fs::path& destination) {
    // Opened read-only only so that source's data can be fsynced before the rename exposes it
    // under the destination name.
    const int descriptor = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return lastError();
    auto error = flush(descriptor, source);
    ::close(descriptor);
    if (error)
        return error;
    if (::rename(source.c_str(), destination.c_str()) == 0)
        return syncFolder(destination.parent_path());
    // Only a cross-device rename falls back to copying; errno here still comes from the rename.
    if (errno != EXDEV)
        return lastError();
    return copyBeside(source, destination);
}

std::error_code syncFolder(const fs::path& folder) {
    // O_DIRECTORY makes the open fail when folder is not a directory; fsync on the folder's
    // descriptor makes its entries last.
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return lastError();
    const auto error = flush(descriptor, folder);
    ::close(descriptor);
    return error;
}

void setSyncObserverForTesting(std::function<void(const fs::path&)> observer) {
    // Taking the mutex keeps a swap from racing a report being made on another thread.
    std::lock_guard lock(observerMutex);
    observerSlot() = std::move(observer);
}

} // namespace quro::platform
