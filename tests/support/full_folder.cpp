/*
 * Mounts a 64 KiB tmpfs over the folder and fills it through one file until writes fail, so any
 * later write there finds no space. The destructor detaches the mount whenever mounting succeeded,
 * even if filling failed.
 */
#include "full_folder.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace flash::test {

FullFolder::FullFolder(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
        why_not_ = std::string("cannot mount a small tmpfs here (") + std::strerror(errno) + ")";
        return;
    }
    mounted_ = true;
    const int fd = ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        why_not_ = std::string("cannot fill the tmpfs (") + std::strerror(errno) + ")";
        return;
    }
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // The block loop stops at the first failing write; single bytes then take whatever room is
    // still left.
    const std::string byte(1, 'f');
    while (::write(fd, byte.data(), 1) > 0) {
    }
    ::close(fd);
}

FullFolder::~FullFolder() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace flash::test
