// UTF-8 validity, for text that arrives as bytes but must hold a platform string.
#pragma once

#include <string_view>

namespace quro {

/// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

} // namespace quro
