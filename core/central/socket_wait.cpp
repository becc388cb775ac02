/*
 * The POSIX stop is a nonblocking pipe whose read end is polled beside libpq's socket. One byte
 * written to it wakes every poll that watches it, then and later, because nothing drains it.
 */
#include "central/socket_wait.hpp"

#include "platform/pipe.hpp"
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace flash {

struct WaitStop::Ends {
    UniqueFd read, write;
};

WaitStop::WaitStop() : ends_(std::make_unique<Ends>()) {
    // When the pipe cannot be opened, both ends stay empty, so usable is false and waits end only
    // at their deadline.
    if (int fds[2]; open_pipe(fds, /*nonblocking=*/true)) {
        ends_->read.reset(fds[0]);
        ends_->write.reset(fds[1]);
    }
}

WaitStop::~WaitStop() = default;

bool WaitStop::usable() const { return static_cast<bool>(ends_->read); }

void WaitStop::raise() {
    // Never read: once written, it stays readable.
    const char byte = 's';
    if (ends_->write) (void)!::write(ends_->write.get(), &byte, 1);
}

SocketReady wait_on_socket(int socket, bool read, bool write, const WaitStop* stop, std::chrono::milliseconds wait,
                           std::string& error) {
    const short events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    const int stop_fd = stop && stop->usable() ? stop->ends().read.get() : -1;
    pollfd fds[2] = {{socket, events, 0}, {stop_fd, POLLIN, 0}};
    const nfds_t count = stop_fd >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, static_cast<int>(wait.count()));
    // An interrupted poll (EINTR) is not reported as failed but falls through to the checks below.
    if (ready < 0 && errno != EINTR) {
        error = std::strerror(errno);
        return SocketReady::failed;
    }
    // The stop wins over the socket's readiness when both are set.
    if (count == 2 && fds[1].revents != 0) return SocketReady::stopped;
    if (ready > 0 && fds[0].revents != 0) return SocketReady::ready;
    return SocketReady::timed_out;
}

}  // namespace flash
