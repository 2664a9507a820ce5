// Building archive values and bytes by hand, for the tests of the archive and its transformers.
#pragma once

#include "QuroKitModel/ArchiveValue.h"
#include "QuroKitModel/ArchivedValueTransformers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

namespace quro::testing {

/// The registered transformer of that name; a test fails when there is none.
inline std::shared_ptr<ValueTransformer> transformer(std::string_view name) {
    registerArchivedValueTransformers();
    auto found = ValueTransformer::forName(name);
    EXPECT_TRUE(found) << name;
    return found;
}

inline ArchiveBytes bytes(std::initializer_list<int> values) {
    ArchiveBytes result;
    for (int value : values)
        result.push_back(static_cast<std::uint8_t>(value));
    return result;
}

inline ArchiveValue array(ArchiveValue::Array elements) { return ArchiveValue::array(std::move(elements)); }

} // namespace quro::testing
