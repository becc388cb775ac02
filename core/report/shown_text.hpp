#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace flash {

// A text from outside (a port's path or USB description, a configuration
// value, a file name) as it may be shown: control characters (U+0000 to
// U+001F, U+007F and U+0080 to U+009F) in a visible escaped form, "\n",
// "\x1b", "\u0085", so that none can move the cursor, hide what follows or
// forge a line. Everything else is unchanged.
std::string shown_text(std::string_view text);

// A flash address or size as the tool writes them, and as esptool takes
// them: "0x1000", "0x7C00".
std::string hex_text(std::uint64_t value);

}  // namespace flash
