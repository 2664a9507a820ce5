// What the tests' sound server plays, heard from its sink's monitor: when there was sound. The
// server is the one scripts/with-pulse starts beside the tests, with its sink "quro_test_sink".
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace quro::testing {

class SinkListener {
public:
    using Clock = std::chrono::steady_clock;

    /// Starts listening; `listening()` is false when the monitor cannot be recorded.
    SinkListener() {
        const char* argv[] = {"parec", "--raw", "--format=s16le", "--rate=8000", "--channels=1",
                              "--latency-msec=20", "--device=quro_test_sink.monitor", nullptr};
        recorder_ = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr);
        if (recorder_)
            reader_ = std::thread([this] { read(); });
    }
    ~SinkListener() {
        if (!recorder_)
            return;
        // The recorder's end ends the reader.
        g_subprocess_force_exit(recorder_);
        g_subprocess_wait(recorder_, nullptr, nullptr);
        reader_.join();
        g_object_unref(recorder_);
    }
    SinkListener(const SinkListener&) = delete;
    SinkListener& operator=(const SinkListener&) = delete;

    bool listening() const { return recorder_ != nullptr; }

    /// When sound began at or after `since` that went on for half a second: a blip of what the
    /// server held is not playback going on.
    std::optional<Clock::time_point> soundSince(Clock::time_point since) const {
        std::lock_guard lock(mutex_);
        std::optional<Clock::time_point> began;
        for (const auto& [at, loud] : chunks_) {
            if (at < since)
                continue;
            if (!loud)
                began.reset();
            else if (!began)
                began = at;
            else if (at - *began >= std::chrono::milliseconds(500))
                return began;
        }
        return std::nullopt;
    }

    /// The share of what was heard from `from` to `to` that was sound; none until the monitor has
    /// been heard past `to`.
    std::optional<double> soundingShare(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard lock(mutex_);
        if (chunks_.empty() || chunks_.back().first < to)
            return std::nullopt;
        int heard = 0;
        int loud = 0;
        for (const auto& [at, sound] : chunks_)
            if (at >= from && at < to) {
                ++heard;
                loud += sound ? 1 : 0;
            }
        return heard ? double(loud) / heard : 0.0;
    }

private:
    void read() {
        // 50 ms at a time; louder than a quiet room's hiss counts as sound.
        std::int16_t samples[400];
        GInputStream* recorded = g_subprocess_get_stdout_pipe(recorder_);
        gsize got = 0;
        while (g_input_stream_read_all(recorded, samples, sizeof samples, &got, nullptr, nullptr) &&
               got == sizeof samples) {
            double sum = 0;
            for (const auto sample : samples)
                sum += double(sample) * sample;
            const bool loud = std::sqrt(sum / std::size(samples)) > 300;
            std::lock_guard lock(mutex_);
            chunks_.emplace_back(Clock::now(), loud);
        }
    }

    GSubprocess* recorder_ = nullptr;
    std::thread reader_;
    mutable std::mutex mutex_;
    /// Each 50 ms read, when it was read and whether it was sound.
    std::vector<std::pair<Clock::time_point, bool>> chunks_;
};

} // namespace quro::testing
