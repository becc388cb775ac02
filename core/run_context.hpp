#pragma once

#include <filesystem>
#include <optional>

namespace flash {

// Where a run takes place: packaged (an installed or bundled application with
// a resource folder) or loose (a plain build, whose folder serves for both).
struct RunContext {
    bool frozen = false;
    std::filesystem::path app_dir;
    std::filesystem::path bundled_dir;
};

// Decides the mode from the executable's place alone: inside
// "<bundle>/Contents/MacOS" with "Contents/Resources" beside it, or in
// "<prefix>/bin" with the installed resource folder under "<prefix>".
RunContext detect_run_context(const std::filesystem::path& executable);

std::filesystem::path running_executable();

bool is_frozen();
std::filesystem::path app_dir();
std::filesystem::path bundled_dir();

namespace testing {
// Replaces the detected context; std::nullopt restores detection.
void override_run_context(std::optional<RunContext> context);
}  // namespace testing

}  // namespace flash
