#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace flash {

// Paths to and from the UTF-8 text the programs carry (arguments, the
// configuration, messages). A path made from a plain std::string reads it
// in the system's narrow encoding, which on Windows is not UTF-8 for
// libstdc++ even under a UTF-8 manifest; through char8_t it is UTF-8
// everywhere, and unchanged bytes on POSIX.
inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_from_path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace flash
