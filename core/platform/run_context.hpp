#pragma once

#include <filesystem>

namespace flash {

// Where a run takes place: packaged (an installed or bundled application with
// a resource folder) or loose (a plain build, whose folder serves for both).
struct RunContext {
    bool frozen = false;
    std::filesystem::path app_dir;
    std::filesystem::path bundled_dir;
    // A package built without an esptool of its own says so by a marker
    // file in its resource folder; it runs the one on the search path.
    bool esptool_from_search_path = false;
};

// Decides the mode from the executable's place alone: inside
// "<bundle>/Contents/MacOS" with "Contents/Resources" beside it, or in
// "<prefix>/bin" with the installed resource folder under "<prefix>"
// ("lib/dorvane-flash", or "share/dorvane-flash" of older releases). The
// resource folder's marker tells where esptool comes from, unless the
// folder holds an executable esptool.
RunContext detect_run_context(const std::filesystem::path& executable);

std::filesystem::path running_executable();

// The context of this program, from where its executable lies.
RunContext this_run_context();

// Whether esptool is the resource folder's own: packaged, and not marked
// to run the one on the search path.
bool uses_bundled_esptool(const RunContext& context);

}  // namespace flash
