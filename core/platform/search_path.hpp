#pragma once

#include <filesystem>
#include <string_view>

namespace flash {

// The program `name` as the search path finds it, or empty. On Windows:
// this program's own folder, then PATH's folders in order (never the
// current folder first, as cmd.exe would), in each `name` itself when it ends in .exe or .com, then `name`
// with each of PATHEXT's extensions that a process can be started from
// (.COM, .EXE) in PATHEXT's order: "esptool" is esptool.exe, and a
// python script or a batch file of that name is passed over.
std::filesystem::path find_on_search_path(std::string_view name);

}  // namespace flash
