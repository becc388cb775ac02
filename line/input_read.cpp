/*
 * Waits on a descriptor with poll(2) until a deadline and appends one read's worth of bytes (at
 * most 4096) to the caller's buffer, so a caller loops on it until `ended`, `timed_out` or
 * `failed`.
 */
#include "input_read.hpp"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace flash_line {

InputRead read_input_until(int fd, std::string& into, std::chrono::steady_clock::time_point until,
                           std::string& error) {
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // The time left is worked out again on each pass, so interruptions never stretch the wait
        // past `until`; under one millisecond left truncates to zero and counts as none.
        if (left.count() <= 0) return InputRead::timed_out;
        pollfd watched{fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            error = std::strerror(errno);
            return InputRead::failed;
        }
        // Zero means poll's own timeout ran out; going round again lets the deadline check above
        // decide.
        if (ready == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            error = std::strerror(errno);
            return InputRead::failed;
        }
        // A read of zero bytes means the writer closed its end.
        if (n == 0) return InputRead::ended;
        into.append(buffer, static_cast<std::size_t>(n));
        return InputRead::some;
    }
}

}  // namespace flash_line
