#pragma once

#include <string>

namespace flash_line {

// Writes `text` as the file `path`, whole: written beside its place, then
// put there, so that a reader never sees half a file. Empty, or why not
// ("cannot write PATH: ...").
std::string write_whole(const std::string& path, const std::string& text);

}  // namespace flash_line
