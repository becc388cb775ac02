/*
 * Finds this program's path through /proc/self/exe, or falls back to dorvane-flash in the current
 * folder when the link cannot be read.
 */
#include "platform/run_context.hpp"

#include <system_error>

namespace flash {

std::filesystem::path running_executable() {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() / "dorvane-flash" : resolved;
}

}  // namespace flash
