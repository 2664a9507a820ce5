/*
 * Maps the server's single sequence of stream indexes onto the engine's per-kind track order by
 * counting the earlier streams of the same kind. It also reads a DVB teletext page from a stream's
 * extra data. isOfType rejects null entries, so null streams neither match nor count toward any
 * ordinal.
 */
#include "playback/MpvTrackMapping.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace quro {
namespace {

bool isOfType(const std::shared_ptr<MediaStream>& stream, MediaStreamType type) {
    return stream && stream->getStreamType() == static_cast<int>(type);
}

/// Reads an optional sign and the digits after leading blanks; 0 without digits.
std::int64_t leadingInteger(const std::string& text) {
    std::size_t position = 0;
    while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position])))
        ++position;
    bool negative = false;
    if (position < text.size() && (text[position] == '+' || text[position] == '-'))
        negative = text[position++] == '-';
    std::int64_t value = 0;
    // Reading stops at the first character that is not a digit: " 12a" gives 12, and "-x" gives 0.
    for (; position < text.size() && std::isdigit(static_cast<unsigned char>(text[position])); ++position)
        value = value * 10 + (text[position] - '0');
    return negative ? -value : value;
}

} // namespace

std::size_t audioStreamOrdinal(const MediaStreamList& streams, std::int64_t serverIndex) {
    std::size_t ordinal = 0;
    for (const auto& stream : streams) {
        // For example, with streams video, audio (index 1), subtitle, audio (index 3), a
        // serverIndex of 3 gives ordinal 1, the second audio track.
        if (!isOfType(stream, MediaStreamType::Audio))
            continue;
        if (stream->index() == serverIndex)
            break;
        ++ordinal;
    }
    return ordinal;
}

EmbeddedSubtitleChoice embeddedSubtitleChoice(const MediaStreamList& streams, std::int64_t serverIndex) {
    EmbeddedSubtitleChoice choice;
    for (const auto& stream : streams) {
        // External subtitle streams neither match nor count toward the ordinal.
        if (!isOfType(stream, MediaStreamType::Subtitle) || stream->isExternal())
            continue;
        if (stream->index() == serverIndex) {
            choice.stream = stream;
            break;
        }
        ++choice.ordinal;
    }
    return choice;
}

std::shared_ptr<MediaStream> subtitleStream(const MediaStreamList& streams, std::int64_t serverIndex) {
    const auto found = std::find_if(streams.begin(), streams.end(), [&](const auto& stream) {
        // Unlike embeddedSubtitleChoice, this search also includes external subtitle streams.
        return isOfType(stream, MediaStreamType::Subtitle) && stream->index() == serverIndex;
    });
    return found == streams.end() ? nullptr : *found;
}

std::optional<std::int64_t> trackIdAt(const std::vector<std::int64_t>& trackIds, std::size_t ordinal) {
    if (ordinal >= trackIds.size())
        return std::nullopt;
    return trackIds[ordinal];
}

std::optional<std::int64_t> dvbTeletextPage(const MediaStream& stream) {
    const auto& extradata = stream.Extradata();
    // At least 14 characters are required, so substr(11, 3) always gets all three characters.
    if (!extradata || extradata->size() <= 13)
        return std::nullopt;
    std::int64_t page = leadingInteger(extradata->substr(11, 3));
    // For example, "088" reads as 88 and becomes page 888, "100" stays 100, and "abc" reads as 0
    // and becomes 800.
    if (page < 100)
        page += 800;
    return page;
}

bool isDvbTeletext(const MediaStream& stream) {
    const auto& codec = stream.Codec();
    if (!codec)
        return false;
    std::string upper = *codec;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper == "DVB_TELETEXT";
}

} // namespace quro
