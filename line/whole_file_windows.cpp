#include "whole_file.hpp"

#include "platform/wide_text.hpp"
#include "platform/write_all.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace flash_line {

namespace {

std::string system_error_text(DWORD error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
            return "Permission denied";
        case ERROR_PATH_NOT_FOUND:
        case ERROR_FILE_NOT_FOUND:
            return "No such file or directory";
        case ERROR_DISK_FULL:
            return "No space left on device";
        default:
            return "system error " + std::to_string(error);
    }
}

}  // namespace

// Written beside its place under a new name (made anew, never one planted
// there before), then moved over it.
std::string write_whole(const std::string& path, const std::string& text) {
    const std::filesystem::path target(flash::wide_from_utf8(path));
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(L".");
    std::random_device random;
    std::wstring temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        wchar_t suffix[16];
        swprintf(suffix, 16, L".%08x", static_cast<unsigned>(random()));
        temporary = (folder / (L"." + target.filename().wstring() + suffix)).wstring();
        fd = _wopen(temporary.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
    const bool written = flash::write_all(fd, text);
    const int error = errno;
    const bool closed = _close(fd) == 0;
    std::string why;
    if (!written || !closed) {
        why = std::strerror(!written ? error : errno);
    } else if (!MoveFileExW(temporary.c_str(), target.wstring().c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        why = system_error_text(GetLastError());
    }
    if (why.empty()) return {};
    _wunlink(temporary.c_str());
    return "cannot write " + path + ": " + why;
}

}  // namespace flash_line
