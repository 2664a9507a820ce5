// JSON coding of records held by `std::shared_ptr` (records shared by reference).
#pragma once

#include "platform/Json.h"

#include <memory>

namespace quro::json {

/// Decodes a new instance; encoding a null pointer fails, since JSON of a record has no null.
template <class T>
    requires DecodableRecord<T> && EncodableRecord<T>
struct Coder<std::shared_ptr<T>> {
    static std::shared_ptr<T> decode(const Decoder& decoder) { return std::make_shared<T>(T::decode(decoder)); }
    static void encode(Encoder& encoder, const std::shared_ptr<T>& record) {
        if (!record)
            throw EncodingError("unable to encode a missing record");
        record->encode(encoder);
    }
};

} // namespace quro::json
