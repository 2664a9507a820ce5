// The SHA-256 digest of bytes, as lowercase hex: names for files and keys made from outside text.
//
// Threads: any thread.
#pragma once

#include <string>
#include <string_view>

namespace quro::platform {

/// 64 lowercase hex digits.
std::string sha256Hex(std::string_view bytes);

} // namespace quro::platform
