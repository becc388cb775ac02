#include "platform/run_context.hpp"

#include <windows.h>

#include <string>

namespace flash {

// The module's own path, wide: the folder may hold any character, whatever
// the code page.
std::filesystem::path running_executable() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return std::filesystem::current_path() / "dorvane-flash.exe";
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path);
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace flash
