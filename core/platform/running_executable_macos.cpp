/*
 * Finds this program's path on macOS, resolving symlinks where it can.
 */
#include "platform/run_context.hpp"

#include <cstdint>
#include <system_error>
#include <vector>

#include <mach-o/dyld.h>

namespace flash {

std::filesystem::path running_executable() {
    std::uint32_t size = 0;
    // Called with no buffer, this only stores the needed size in size.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) == 0) {
        std::error_code ec;
        std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::path(buffer.data()), ec);
        // If canonicalising fails, the raw path made absolute is used; if the second call fails,
        // the current folder stands in.
        return ec ? std::filesystem::absolute(buffer.data()) : resolved;
    }
    return std::filesystem::current_path();
}

}  // namespace flash
