#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flash {

// The last progress figure in a stretch of esptool's output: v5's
// "[====>   ]  27.3%" or v4's "(27 %)". `percent` is the figure as esptool
// wrote it ("27.3", "27"); empty when the text holds none. `end` is just
// past it, so a caller can drop what it has read.
// `address` is where that update says it is writing ("Writing at
// 0x00014000"), when it says so.
struct EsptoolProgress {
    std::string percent;
    std::size_t end = 0;
    std::optional<unsigned long> address{};
};
EsptoolProgress last_progress(std::string_view text);

// Every progress figure in a stretch of output, in order: one per update
// (updates end at a carriage return or a line break); `end` as above.
std::vector<EsptoolProgress> progress_updates(std::string_view text);

}  // namespace flash
