// A record's JSON members in key order: the text writer keeps members that come in key order as
// they are written, where members out of order are moved into place when their object closes.
#pragma once

#include "platform/Json.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace quro {

template <class Record> class KeyOrderedFields {
public:
    using Write = void (*)(json::KeyedEncoder&, const Record&);
    struct Field {
        std::string_view key;
        Write write;
    };

    KeyOrderedFields(std::initializer_list<Field> fields) : fields_(fields) {
        std::stable_sort(fields_.begin(), fields_.end(), [](const Field& a, const Field& b) { return a.key < b.key; });
    }

    void encode(json::KeyedEncoder& keyed, const Record& record) const {
        for (const auto& field : fields_)
            field.write(keyed, record);
    }

private:
    std::vector<Field> fields_;
};

} // namespace quro
