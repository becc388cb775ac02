/*
 * Creates the file with mkstemp, which opens it with mode 0600 under a name whose six X's it fills
 * in, then writes the content and closes it. Any failure leaves path_ empty, error_ set and no
 * file behind, so the destructor removes only a file it made.
 */
#include "platform/private_file.hpp"

#include "platform/write_all.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <stdlib.h>
#include <unistd.h>

namespace flash {

PrivateFile::PrivateFile(const std::string& prefix, std::string_view content) {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    if (ec) {
        error_ = ec.message();
        return;
    }
    std::string pattern = (folder / (prefix + "-XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        error_ = std::strerror(errno);
        return;
    }
    const bool written = content.empty() || write_all(fd, content);
    // Saved before close, which may overwrite errno.
    const int write_error = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        error_ = std::strerror(written ? errno : write_error);
        ::unlink(pattern.c_str());
        return;
    }
    path_ = pattern;
}

PrivateFile::~PrivateFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace flash
