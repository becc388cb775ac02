#pragma once

#include <string>
#include <string_view>

namespace flash {

// UTF-8 and Windows' UTF-16, both ways; a malformed sequence becomes
// U+FFFD rather than an error, since these are names to show or pass on.
std::wstring wide_from_utf8(std::string_view text);
std::string utf8_from_wide(std::wstring_view text);

}  // namespace flash
