/*
 * Serves a file whose bytes are computed on demand from a seed and a position, so any byte range
 * can be produced without storing the file. A test can script error answers, cut a body after some
 * bytes, or stall answers at an offset. All mutable state sits under mutex_. Each answer takes its
 * scripted step and the seed when the request arrives, so a change of seed mid-transfer leaves the
 * body already being sent unaltered. A stalled content provider blocks on changed_ until release,
 * and waitUntilHeld waits on the same variable from the test thread.
 */
#include "support/FakeMediaFile.h"

#include <httplib.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <fstream>

namespace quro::testing {

namespace {

// Scrambles a 64-bit value so that consecutive inputs give unrelated words.
std::uint64_t mix(std::uint64_t value) {
    value += 0x9e3779b97f4a7c15ull;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ull;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebull;
    return value ^ (value >> 31);
}

// Byte k of a word is bits 8k..8k+7 of its value. Whole words are copied at once: under the
// sanitizers a byte at a time costs more than the transfers the tests make.
void fillFrom(std::uint64_t seed, std::int64_t offset, char* out, std::size_t count) {
    // Each 8-byte word depends only on the seed and the word's index, so a read of any range with
    // the same seed gives the same bytes wherever it starts.
    for (std::size_t i = 0; i < count;) {
        const auto position = static_cast<std::uint64_t>(offset) + i;
        const auto word = mix(seed * 0x100000001b3ull ^ (position / 8));
        const auto first = position % 8;
        // The fast path needs an aligned position, a whole word left and a little-endian host,
        // where memcpy lays out bytes in the same order as the loop below.
        if (first == 0 && count - i >= 8 && std::endian::native == std::endian::little) {
            std::memcpy(out + i, &word, 8);
            i += 8;
            continue;
        }
        // Otherwise bytes are taken one at a time starting at `first`. For example, offset 13
        // starts at byte 5 of word 1 and copies three bytes, after which the position is aligned.
        for (auto byte = first; byte < 8 && i < count; ++byte, ++i)
            out[i] = static_cast<char>((word >> (byte * 8)) & 0xff);
    }
}

// The ETag depends only on the seed, so change() gives a new tag, and If-Range with the old tag no
// longer matches.
std::string etagFor(std::uint64_t seed) { return "\"media-" + std::to_string(seed) + "\""; }

} // namespace

std::shared_ptr<FakeMediaFile> FakeMediaFile::make(std::int64_t size, std::uint64_t seed) {
    // Objects are created only through make, so each is owned by a shared_ptr before serveOn or
    // answer calls shared_from_this.
    return std::shared_ptr<FakeMediaFile>(new FakeMediaFile(size, seed));
}

void FakeMediaFile::serveOn(FakeQuroServer& server, const std::string& path) {
    // The handler holds a shared reference, which keeps the file alive as long as the server keeps
    // the route.
    server.routeHandler("GET", path, [self = shared_from_this()](const httplib::Request& request, httplib::Response& response) {
        self->answer(request, response);
    });
}

void FakeMediaFile::change(std::uint64_t seed) {
    std::lock_guard lock(mutex_);
    seed_ = seed;
}

std::string FakeMediaFile::etag() const {
    std::lock_guard lock(mutex_);
    return etagFor(seed_);
}

void FakeMediaFile::script(std::vector<Step> steps) {
    std::lock_guard lock(mutex_);
    // Replaces any steps not yet used.
    steps_.assign(steps.begin(), steps.end());
}

void FakeMediaFile::holdAt(std::int64_t offset) {
    std::lock_guard lock(mutex_);
    holdAt_ = offset;
    // held_ and released_ are reset, so a new hold waits for a new release.
    held_ = false;
    released_ = false;
}

bool FakeMediaFile::waitUntilHeld(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns true at once if an answer is already held.
    return changed_.wait_for(lock, timeout, [this] { return held_; });
}

void FakeMediaFile::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        // holdAt_ is cleared as well, so answers started after the release are not held again.
        holdAt_ = -1;
    }
    // Notified after unlocking; the stalled provider wakes and ends its answer.
    changed_.notify_all();
}

std::int64_t FakeMediaFile::bytesSent() const {
    std::lock_guard lock(mutex_);
    return bytesSent_;
}

// Uses the current seed, which can differ from the seed of an answer still in progress.
void FakeMediaFile::fill(std::int64_t offset, char* out, std::size_t count) const {
    std::uint64_t seed;
    {
        std::lock_guard lock(mutex_);
        seed = seed_;
    }
    fillFrom(seed, offset, out, count);
}

bool FakeMediaFile::matches(const std::filesystem::path& file) const {
    std::error_code error;
    // A missing file, or one of another size, fails before any bytes are read.
    if (static_cast<std::int64_t>(std::filesystem::file_size(file, error)) != size_ || error)
        return false;
    std::ifstream in(file, std::ios::binary);
    // Compares in 1 MiB blocks, so memory stays bounded for large files.
    std::vector<char> expected(1 << 20), actual(1 << 20);
    for (std::int64_t offset = 0; offset < size_;) {
        const auto count = static_cast<std::size_t>(std::min<std::int64_t>(size_ - offset, expected.size()));
        fill(offset, expected.data(), count);
        // A short read or any differing byte ends the comparison with false.
        if (!in.read(actual.data(), static_cast<std::streamsize>(count)) ||
            std::memcmp(expected.data(), actual.data(), count) != 0)
            return false;
        offset += static_cast<std::int64_t>(count);
    }
    return true;
}

void FakeMediaFile::answer(const httplib::Request& request, httplib::Response& response) {
    Step step;
    std::uint64_t seed;
    {
        std::lock_guard lock(mutex_);
        // With the script empty, the default step applies: the whole file, with no error status
        // and no cut.
        if (!steps_.empty()) {
            step = steps_.front();
            steps_.pop_front();
        }
        seed = seed_;
    }
    // The ranges are answered here, as this file's validator allows; cpp-httplib would apply them
    // to any answer.
    const_cast<httplib::Request&>(request).ranges.clear();
    // An error step ends here, without ETag or range headers.
    if (step.status != 0) {
        response.status = step.status;
        response.set_content("unavailable", "text/plain");
        return;
    }
    const auto etag = etagFor(seed);
    response.set_header("ETag", etag);
    response.set_header("Accept-Ranges", "bytes");
    std::int64_t first = 0;
    const auto range = request.get_header_value("Range");
    const auto ifRange = request.get_header_value("If-Range");
    // Only open-ended ranges of the form bytes=N- are honoured, and only when If-Range is absent
    // or equals the current tag. Any other Range header gets the whole file with 200.
    if (range.starts_with("bytes=") && range.ends_with("-") && (ifRange.empty() || ifRange == etag)) {
        // Strips "bytes=" and the trailing '-', so "bytes=1000-" gives "1000". If parsing fails,
        // first stays 0 and the whole body is sent, but as a 206.
        const auto digits = std::string_view(range).substr(6, range.size() - 7);
        std::from_chars(digits.data(), digits.data() + digits.size(), first);
        if (first >= size_) {
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + std::to_string(size_));
            return;
        }
        response.status = 206;
        response.set_header("Content-Range",
                            "bytes " + std::to_string(first) + "-" + std::to_string(size_ - 1) + "/" + std::to_string(size_));
    } else {
        response.status = 200;
    }
    // The body runs from first to the end: for a 5000-byte file and bytes=1000- that is 4000
    // bytes, with Content-Range "bytes 1000-4999/5000".
    const auto length = static_cast<std::size_t>(size_ - first);
    response.set_content_provider(
        length, "application/octet-stream",
        [self = shared_from_this(), seed, first, cut = step.cutAfter](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            constexpr std::size_t kChunk = 256 << 10;
            // Each call sends at most 256 KiB of what remains; offset counts from the start of
            // this body, not of the file.
            auto count = std::min<std::size_t>(kChunk, static_cast<std::size_t>(self->size_ - first) - offset);
            // Once cutAfter body bytes are sent, returning false ends the answer short of its
            // declared length.
            if (cut >= 0) {
                if (static_cast<std::int64_t>(offset) >= cut)
                    return false;
                count = std::min<std::size_t>(count, static_cast<std::size_t>(cut) - offset);
            }
            const auto position = first + static_cast<std::int64_t>(offset);
            {
                std::unique_lock lock(self->mutex_);
                // Only an answer that started before the hold offset is held. The chunk that would
                // cross holdAt_ is trimmed to end exactly there. For example, with a hold at
                // 300000 and first 0, the second chunk shrinks to 37856 bytes, and the next call,
                // with no bytes left before the hold, stalls.
                if (self->holdAt_ > first && position + static_cast<std::int64_t>(count) > self->holdAt_) {
                    count = static_cast<std::size_t>(std::max<std::int64_t>(0, self->holdAt_ - position));
                    if (count == 0) {
                        self->held_ = true;
                        self->changed_.notify_all();
                        // Waits, with the lock released, until release() is called, then ends the
                        // answer so its connection is cut.
                        self->changed_.wait(lock, [&] { return self->released_; });
                        return false;
                    }
                }
            }
            std::vector<char> buffer(count);
            fillFrom(seed, position, buffer.data(), count);
            // Counted before the write returns: by then the client may have read the bytes, ended,
            // and its test asked for the count.
            {
                std::lock_guard lock(self->mutex_);
                self->bytesSent_ += static_cast<std::int64_t>(count);
            }
            // Returns true when the sink accepts the chunk, so the provider is asked for the next
            // one.
            if (sink.write(buffer.data(), count))
                return true;
            std::lock_guard lock(self->mutex_);
            // A failed write takes the chunk back off the count, so bytesSent counts only bytes
            // the sink accepted.
            self->bytesSent_ -= static_cast<std::int64_t>(count);
            return false;
        });
}

} // namespace quro::testing
