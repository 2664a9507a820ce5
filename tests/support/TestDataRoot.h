// A fresh data root for one test, removed afterwards.
#pragma once

#include "platform/DataRoot.h"

#include <filesystem>
#include <random>
#include <string>

namespace quro::testing {

// Points the process-wide data root at a new, randomly named directory under the system temp
// directory for the object's lifetime. Copying is deleted because two owners would restore the
// root and remove the same directory twice.
class TestDataRoot {
public:
    TestDataRoot() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("quro-test-" + std::to_string(random()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
        previous_ = platform::DataRoot::path();
        platform::DataRoot::set(path_);
    }
    // The earlier root is restored first, then the directory is removed. Removal errors go to an
    // ignored error_code, so a failed cleanup does not throw from the destructor.
    ~TestDataRoot() {
        platform::DataRoot::set(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TestDataRoot(const TestDataRoot&) = delete;
    TestDataRoot& operator=(const TestDataRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

} // namespace quro::testing
