// Any bytes through the library item decoder: it must answer an item or a DecodingError, and a
// decoded item must encode to text that decodes and encodes to the same JSON again.
#include "QuroKitModel/BaseItemDto.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::shared_ptr<quro::BaseItemDto> item;
    try {
        item = quro::json::decode<std::shared_ptr<quro::BaseItemDto>>(text);
    } catch (const quro::json::DecodingError&) {
        return 0;
    }
    if (!item)
        std::abort();
    std::string written;
    try {
        written = quro::json::encode(item);
    } catch (const quro::json::EncodingError&) {
        return 0; // a number JSON cannot carry; the encoder says so instead of writing null
    }
    try {
        auto again = quro::json::decode<std::shared_ptr<quro::BaseItemDto>>(written);
        if (quro::json::encode(again) != written)
            std::abort();
    } catch (const std::exception&) {
        std::abort(); // our own output must read back
    }
    return 0;
}
