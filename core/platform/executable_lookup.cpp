/*
 * Tells whether a program name resolves on the POSIX search path by testing each PATH directory,
 * or the confstr default, with is_executable_file. It also joins a folder and a name into a path
 * string.
 */
#include "platform/executable_lookup.hpp"

#include "platform/file_checks.hpp"

#include <cstdlib>
#include <string_view>

#include <unistd.h>

namespace flash {

namespace {

// The search path as posix_spawnp walks it, the system default when unset.
std::string search_path() {
    if (const char* path = std::getenv("PATH")) return path;
    // A call with no buffer returns the size needed, counting the terminating NUL, or 0 when there
    // is no value.
    const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
    std::string fallback(size, '\0');
    if (size > 0) ::confstr(_CS_PATH, fallback.data(), size);
    // Drops the NUL that confstr wrote, so the string ends at its last real character.
    if (!fallback.empty() && fallback.back() == '\0') fallback.pop_back();
    return fallback;
}

}  // namespace

bool found_on_search_path(const std::string& name) {
    const std::string path = search_path();
    std::size_t begin = 0;
    while (true) {
        const std::size_t end = path.find(':', begin);
        const std::string_view dir =
            std::string_view(path).substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        // An empty entry, as in "/bin::/usr/bin" or from a leading or trailing colon, stands for
        // the current directory.
        std::string candidate(dir.empty() ? std::string_view(".") : dir);
        candidate.append("/").append(name);
        if (is_executable_file(candidate)) return true;
        if (end == std::string::npos) return false;
        begin = end + 1;
    }
}

std::string executable_in(const std::filesystem::path& folder, std::string_view name) {
    return (folder / name).string();
}

}  // namespace flash
