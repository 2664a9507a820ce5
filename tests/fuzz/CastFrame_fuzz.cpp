// The receiver's byte stream: frames split at arbitrary points, then each message decoded and
// encoded again.
#include "platform/CastMessage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto message = quro::platform::CastMessage::decode(bytes)) {
        if (quro::platform::CastMessage::decode(message->encode()) != message)
            std::abort();
    }
    quro::platform::CastFrameReader reader;
    std::vector<quro::platform::CastMessage> messages;
    const std::size_t step = size > 0 ? 1 + data[0] % 7 : 1;
    for (std::size_t offset = 0; offset < size && !reader.failed(); offset += step)
        reader.append(bytes.substr(offset, step), messages);
    return 0;
}
