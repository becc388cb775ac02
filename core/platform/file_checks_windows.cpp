#include "platform/file_checks.hpp"

#include <atomic>
#include <system_error>

#include <windows.h>

namespace flash {

namespace {

class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// The texts the POSIX checks give for the same failures.
std::string refusal_text(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return "No such file or directory";
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
            return "Permission denied";
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return "No space left on device";
        default:
            return "system error " + std::to_string(error);
    }
}

bool is_exe(const std::filesystem::path& p) {
    std::wstring extension = p.extension().wstring();
    for (auto& c : extension) c = static_cast<wchar_t>(towlower(c));
    return extension == L".exe";
}

}  // namespace

bool is_executable_file(const std::filesystem::path& p) {
    std::error_code ec;
    if (is_exe(p)) return std::filesystem::is_regular_file(p, ec);
    std::filesystem::path program = p;
    program += L".exe";
    return std::filesystem::is_regular_file(program, ec);
}

// Windows grants or refuses a folder's writes by its access list, which no
// mode bit tells: a file is made there and removed again.
std::string folder_write_refusal(const std::filesystem::path& folder) {
    static std::atomic<unsigned> made{0};
    const std::wstring name = L".write-check-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(made.fetch_add(1));
    const std::filesystem::path probe = folder / name;
    const FileHandle file(CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE,
                                      nullptr));
    if (!file) return refusal_text(GetLastError());
    return {};
}

// Only a file on disk is read: a named pipe, a console or a device is
// another type of file, and no size it reports is believed.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& p, std::int64_t max_bytes) {
    const FileHandle file(CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file || GetFileType(file.get()) != FILE_TYPE_DISK) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::nullopt;
    }
    const std::int64_t size = (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_bytes) return std::nullopt;
    std::string text(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    // One byte more than allowed tells a file that grew since it was measured.
    char extra = 0;
    while (true) {
        char* into = got < text.size() ? text.data() + got : &extra;
        const DWORD room = static_cast<DWORD>(got < text.size() ? text.size() - got : 1);
        DWORD n = 0;
        if (!ReadFile(file.get(), into, room, &n, nullptr)) return std::nullopt;
        if (n == 0) break;
        if (got >= text.size()) return std::nullopt;
        got += n;
    }
    text.resize(got);
    return text;
}

}  // namespace flash
