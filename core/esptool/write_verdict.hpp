#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace flash {

// The regions of one write session whose hash esptool confirmed ("Hash of
// data verified.") after writing them, by their addresses, in the order
// written. A region counts only when its own "Wrote … at 0x…" line comes
// before its hash line, so a hash line can never speak for another region.
std::vector<std::uint32_t> hash_verified_regions(const std::vector<std::string>& lines);

// The region whose written bytes esptool found other than the file's (its
// MD5 check after writing it failed, or found it empty); none otherwise.
std::optional<std::uint32_t> hash_mismatched_region(const std::vector<std::string>& lines);

}  // namespace flash
