/*
 * Mounts an empty tmpfs read-only over the folder, so any write there fails even as root. A failed
 * mount leaves the error in why_not_, and the destructor detaches only a mount it made.
 */
#include "read_only_folder.hpp"

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

namespace flash::test {

ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_RDONLY, "size=64k,mode=0755") != 0) {
        why_not_ = std::string("cannot mount a read-only tmpfs here (") + std::strerror(errno) + ")";
        return;
    }
    mounted_ = true;
}

ReadOnlyFolder::~ReadOnlyFolder() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace flash::test
