#include "whole_file.hpp"

#include "platform/write_all.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace flash_line {

// Written beside its place, then put there: a reader never sees half a
// file. The temporary file is made new (never a name planted there before,
// which could lead anywhere in a shared folder).
std::string write_whole(const std::string& path, const std::string& text) {
    const std::filesystem::path target(path);
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);  // as an ordinary new file, not mkstemp's 0600
    const bool written = flash::write_all(fd, text);
    const int error = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(!written ? error : errno);
        ::unlink(temporary.c_str());
        return "cannot write " + path + ": " + why;
    }
    return {};
}

}  // namespace flash_line
