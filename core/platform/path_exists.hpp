#pragma once

#include <filesystem>
#include <system_error>

namespace flash {

// Existence as the lookups test it: a link counts by its target, and a path
// that cannot be examined counts as missing.
inline bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

}  // namespace flash
