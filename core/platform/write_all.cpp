#include "platform/write_all.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <poll.h>
#include <unistd.h>

namespace flash {

namespace {

constexpr int WAIT_STEP_MS = 50;
// Once poll says a pipe takes more, a write of at most PIPE_BUF bytes goes
// through without blocking.
constexpr std::size_t CHUNK = PIPE_BUF;

}  // namespace

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool write_all_while(int fd, std::string_view bytes, const std::function<bool()>& keep_going) {
    while (!bytes.empty()) {
        if (!keep_going()) return false;
        pollfd writable{fd, POLLOUT, 0};
        const int ready = ::poll(&writable, 1, WAIT_STEP_MS);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        if ((writable.revents & POLLNVAL) != 0) return false;
        // POLLERR (a pipe without reader) lets the write report its error.
        const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), CHUNK));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool write_all_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    return write_all_while(fd, bytes, [deadline] { return std::chrono::steady_clock::now() < deadline; });
}

}  // namespace flash
