// A keychain backend under test: a name and a factory of fresh, empty keychains.
#pragma once

#include "platform/Keychain.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>

namespace quro::testing {

/// Makes an empty keychain; called at least once per test, after the test's data root is set.
struct KeychainBackend {
    std::string name;
    std::function<std::shared_ptr<platform::Keychain>()> make;
};

inline std::string keychainBackendName(const ::testing::TestParamInfo<KeychainBackend>& info) {
    return info.param.name;
}

inline void PrintTo(const KeychainBackend& backend, std::ostream* out) {
    *out << backend.name;
}

} // namespace quro::testing
