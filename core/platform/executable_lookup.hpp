#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace flash {

// Whether the program `name` is on the search path, as a child started by
// name would find it: posix_spawnp's walk, or on Windows PATH with PATHEXT's
// extensions (find_on_search_path).
bool found_on_search_path(const std::string& name);

// The program `name` in `folder`, as a path in UTF-8: name.exe on Windows.
std::string executable_in(const std::filesystem::path& folder, std::string_view name);

}  // namespace flash
