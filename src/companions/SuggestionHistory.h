// The played-items history that stands in for donations to the voice assistant: what was played,
// so that an assistant may suggest it later. Each entry holds the media identifier, title, kind,
// artist and time; never an artwork URL or any other address, which would carry the server's token.
//
// The file (JSON array, newest last, at most kMaxEntries) is rewritten whole with each donation.
//
// Threads: any; one lock orders the writes.
#pragma once

#include "playback/PlaybackSuggestions.h"

#include <cstddef>
#include <filesystem>
#include <mutex>

namespace quro {

class SuggestionHistory : public PlaybackSuggestions {
public:
    static constexpr std::size_t kMaxEntries = 200;

    explicit SuggestionHistory(std::filesystem::path file);

    void donate(const std::shared_ptr<BaseItemDto>& item) override;

private:
    const std::filesystem::path file_;
    std::mutex mutex_;
};

} // namespace quro
