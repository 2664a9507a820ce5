// How the native player finds the engine track for a stream the server names by its index.
//
// The server numbers all streams of a media source in one sequence; the engine gives each track an
// id within its kind. The player counts how many streams of the same kind come before the chosen
// one in the source's order (its ordinal) and takes the engine track at that position in the
// engine's own order. Pure functions.
#pragma once

#include "QuroKitModel/MediaSourceInfo.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quro {

/// The number of audio streams before the first audio stream whose index is `serverIndex`; the
/// number of all audio streams when none has it.
std::size_t audioStreamOrdinal(const MediaStreamList& streams, std::int64_t serverIndex);

struct EmbeddedSubtitleChoice {
    /// The number of non-external subtitle streams before the chosen one (all of them when none
    /// has the index).
    std::size_t ordinal = 0;
    /// The chosen stream, or null when none has the index.
    std::shared_ptr<MediaStream> stream;
};
/// Looks among the subtitle streams that are not external for the first with `serverIndex`.
EmbeddedSubtitleChoice embeddedSubtitleChoice(const MediaStreamList& streams, std::int64_t serverIndex);

/// The first subtitle stream whose index is `serverIndex`, or null.
std::shared_ptr<MediaStream> subtitleStream(const MediaStreamList& streams, std::int64_t serverIndex);

/// The engine track id at `ordinal` of `trackIds` (one kind, in engine order); none past the end.
std::optional<std::int64_t> trackIdAt(const std::vector<std::int64_t>& trackIds, std::size_t ordinal);

/// The teletext page of a DVB teletext stream: the three characters from position 11 of its
/// `Extradata` (which must be longer than 13 characters) read as a number the way a leading
/// integer is read from text (no digits: 0); pages below 100 are counted from 800. None without
/// such extra data.
std::optional<std::int64_t> dvbTeletextPage(const MediaStream& stream);

/// The stream's codec, compared without regard to case, is "dvb_teletext".
bool isDvbTeletext(const MediaStream& stream);

} // namespace quro
