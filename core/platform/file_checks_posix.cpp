/*
 * POSIX checks on files and folders. Executability and writability are judged by access(2). A
 * regular file is read to a size bound through a descriptor that FileDescriptor closes on every
 * return.
 */
#include "platform/file_checks.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace flash {

namespace {

// Closes its descriptor on scope exit; a negative value, as a failed open gives, is left alone.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

bool is_executable_file(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::string folder_write_refusal(const std::filesystem::path& folder) {
    // The errno of the failed access becomes the refusal text, such as "Permission denied".
    if (::access(folder.c_str(), W_OK) != 0) return std::strerror(errno);
    return {};
}

std::optional<std::string> read_small_regular_file(const std::filesystem::path& p, std::int64_t max_bytes) {
    const FileDescriptor file(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return std::nullopt;
    struct stat info {};
    // Calling fstat on the open descriptor checks the very file that is read, so a path swapped
    // after open cannot pass the type and size test.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > max_bytes) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    // One byte more than allowed tells a file that grew since fstat.
    char extra = 0;
    while (true) {
        // Once the measured bytes are in, reads go into the one-byte extra. A file measured at 10
        // bytes that yields an 11th is refused.
        char* into = got < text.size() ? text.data() + got : &extra;
        const std::size_t room = got < text.size() ? text.size() - got : 1;
        const ssize_t n = ::read(file.get(), into, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        if (got >= text.size()) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    // A file that shrank since fstat reaches read's 0 early; the text is cut to what arrived.
    text.resize(got);
    return text;
}

}  // namespace flash
