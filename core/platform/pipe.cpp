/*
 * Makes a pipe whose ends close on exec and optionally never block. On Linux pipe2 does this at
 * once; elsewhere fcntl sets the flags afterward.
 */
#include "platform/pipe.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace flash {

#if !defined(__linux__)
namespace {

bool set_flags(int fd, bool nonblocking) {
    // F_SETFD replaces the descriptor flags wholly, with FD_CLOEXEC as the one set.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
    if (!nonblocking) return true;
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace
#endif

bool open_pipe(int (&fds)[2], bool nonblocking) {
#if defined(__linux__)
    return ::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)) == 0;
#else
    if (::pipe(fds) != 0) return false;
    if (set_flags(fds[0], nonblocking) && set_flags(fds[1], nonblocking)) return true;
    // errno is saved before close can change it, so the caller sees why setting the flags failed.
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = error;
    return false;
#endif
}

}  // namespace flash
