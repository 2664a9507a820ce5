// Any bytes through the credentials decoder: it must answer a record or a DecodingError, and a
// decoded record must encode and decode back to itself.
#include "QuroKitModel/NativeCredentials.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    quro::NativeCredentials credentials;
    try {
        credentials = quro::json::decode<quro::NativeCredentials>(text);
    } catch (const quro::json::DecodingError&) {
        return 0;
    }
    std::string written;
    try {
        written = quro::json::encode(credentials);
    } catch (const quro::json::EncodingError&) {
        return 0; // text that is not UTF-8 cannot be written back; the encoder says so
    }
    if (!(quro::json::decode<quro::NativeCredentials>(written) == credentials))
        std::abort();
    return 0;
}
