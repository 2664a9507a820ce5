// What the tests' sound server plays, heard from its sink's monitor: when there was sound. The
// server is the one scripts/with-pulse starts beside the tests, with its sink "quro_test_sink".
#pragma once

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quro::testing {

class SinkListener {
public:
    using Clock = std::chrono::steady_clock;

    /// Starts listening; `listening()` is false when the monitor cannot be recorded.
    SinkListener() {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
        const char* arguments[] = {"parec", "--raw", "--format=s16le", "--rate=8000", "--channels=1",
                                   "--latency-msec=20", "--device=quro_test_sink.monitor", nullptr};
        const bool spawned = posix_spawnp(&recorder_, "parec", &actions, nullptr, const_cast<char**>(arguments),
                                          environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        if (!spawned) {
            ::close(pipe[0]);
            recorder_ = 0;
            return;
        }
        output_ = ::fdopen(pipe[0], "r");
        reader_ = std::thread([this] { read(); });
    }
    ~SinkListener() {
        if (!recorder_)
            return;
        // The recorder's end ends the reader.
        ::kill(recorder_, SIGTERM);
        ::waitpid(recorder_, nullptr, 0);
        reader_.join();
        std::fclose(output_);
    }
    SinkListener(const SinkListener&) = delete;
    SinkListener& operator=(const SinkListener&) = delete;

    bool listening() const { return recorder_ != 0; }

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

private:
    void read() {
        // 50 ms at a time; louder than a quiet room's hiss counts as sound.
        std::int16_t samples[400];
        while (std::fread(samples, sizeof samples, 1, output_) == 1) {
            double sum = 0;
            for (const auto sample : samples)
                sum += double(sample) * sample;
            const bool loud = std::sqrt(sum / std::size(samples)) > 300;
            std::lock_guard lock(mutex_);
            chunks_.emplace_back(Clock::now(), loud);
        }
    }

    pid_t recorder_ = 0;
    std::FILE* output_ = nullptr;
    std::thread reader_;
    mutable std::mutex mutex_;
    /// Each 50 ms read, when it was read and whether it was sound.
    std::vector<std::pair<Clock::time_point, bool>> chunks_;
};

} // namespace quro::testing
