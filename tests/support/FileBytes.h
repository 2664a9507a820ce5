// A file's bytes as a string, for tests that compare or search what was written, or write it.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quro::testing {

/// Empty when the file cannot be read.
inline std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Replaces the file's bytes with `bytes`.
inline void writeFileBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace quro::testing
