/*
 * Checks UTF-8 well-formedness in one forward pass. Runs of ASCII are skipped eight bytes at a
 * time. Each multibyte sequence is checked for the length its lead byte gives and for a narrowed
 * range on its second byte.
 */
#include "QuroKitModel/Utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quro {

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t size = text.size();
    while (i < size) {
        // Most text is ASCII: skip it eight bytes at a time.
        while (size - i >= 8) {
            std::uint64_t word;
            // memcpy loads the eight bytes without an unaligned or type-punned read; the mask then
            // tests the top bit of all eight at once.
            std::memcpy(&word, text.data() + i, 8);
            if (word & 0x8080808080808080ULL)
                break;
            i += 8;
        }
        if (i == size)
            break;
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // Leads C0 and C1 could only start overlong two-byte forms, so they fall to the rejecting
        // branch, as do bare continuation bytes 80 to BF and leads F5 and up.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0; // overlong
            else if (lead == 0xED)
                high = 0x9F; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90; // overlong
            else if (lead == 0xF4)
                high = 0x8F; // above U+10FFFF
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid; for example, E2 82 as the last two
        // bytes.
        if (size - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            // Only the second byte has a narrowed range, and later bytes take any of 80 to BF. For
            // example, after E0 the second byte must be A0 to BF, so E0 80 80 fails.
            const unsigned char min = k == 1 ? low : 0x80;
            const unsigned char max = k == 1 ? high : 0xBF;
            if (next < min || next > max)
                return false;
        }
        i += length;
    }
    return true;
}

} // namespace quro
