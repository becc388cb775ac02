/*
 * Makes the temporary file with CreateFileW under a random hex suffix, retrying on a name clash,
 * then writes the content in pieces and closes the handle before keeping the path. Every failure
 * deletes what was made and leaves path_ empty, with error_ worded like the POSIX messages.
 */
#include "platform/private_file.hpp"

#include "platform/wide_text.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include <windows.h>

#include <bcrypt.h>

namespace flash {

namespace {

// Owns one file handle. close() may be called early to learn whether the close succeeded, and the
// destructor then does nothing more.
class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle() { close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    bool close() {
        const bool closed = handle_ == INVALID_HANDLE_VALUE || CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return closed;
    }

private:
    HANDLE handle_;
};

// Only the common errors get words; any other shows its code as a number.
std::string failure_text(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return "No such file or directory";
        case ERROR_ACCESS_DENIED:
            return "Permission denied";
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return "No space left on device";
        default:
            return "system error " + std::to_string(error);
    }
}

// Sixteen hex digits from the system's random numbers: a name nobody else
// can guess, as mkstemp makes one.
std::wstring unguessable_suffix() {
    unsigned char bytes[8] = {};
    BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    wchar_t text[2 * sizeof bytes + 1] = {};
    for (std::size_t i = 0; i < sizeof bytes; ++i) std::swprintf(text + 2 * i, 3, L"%02x", bytes[i]);
    return text;
}

}  // namespace

// In the user's own temporary folder (%TMP%), whose access list keeps other
// users out, as mode 0600 does elsewhere.
PrivateFile::PrivateFile(const std::string& prefix, std::string_view content) {
    wchar_t folder[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    // GetTempPathW returns the length without the terminating null, or the size it needs when the
    // name does not fit, so anything above MAX_PATH is a failure.
    if (length == 0 || length > MAX_PATH) {
        error_ = "there is no temporary folder";
        return;
    }
    // Only a clash with an existing name is retried, up to eight times; every other failure ends
    // at once.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::wstring name = std::wstring(folder, length) + wide_from_utf8(prefix) + L"-" + unguessable_suffix();
        // CREATE_NEW never opens an existing file, and share mode 0 keeps others from opening it
        // while it is written.
        FileHandle file(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY,
                                    nullptr));
        if (!file) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            error_ = failure_text(GetLastError());
            return;
        }
        bool written = true;
        for (std::size_t at = 0; written && at < content.size();) {
            DWORD n = 0;
            // At most 1 MiB per call, so each piece fits a DWORD however large the content is.
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(content.size() - at, 1u << 20));
            // A write that moves nothing counts as failed, so the loop cannot spin forever.
            written = WriteFile(file.get(), content.data() + at, piece, &n, nullptr) && n > 0;
            at += n;
        }
        // Kept before close, which may replace the last error.
        const DWORD write_error = GetLastError();
        if (!written || !file.close()) {
            error_ = failure_text(written ? GetLastError() : write_error);
            DeleteFileW(name.c_str());
            return;
        }
        path_ = utf8_from_wide(name);
        return;
    }
    error_ = "no unused name in the temporary folder";
}

PrivateFile::~PrivateFile() {
    if (!path_.empty()) DeleteFileW(wide_from_utf8(path_).c_str());
}

}  // namespace flash
