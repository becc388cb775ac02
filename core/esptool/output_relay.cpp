#include "esptool/output_relay.hpp"

#include "platform/interruption.hpp"
#include "platform/write_all.hpp"

#include <cerrno>
#include <chrono>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace flash {

namespace {

using Clock = std::chrono::steady_clock;

// How long output may still come once the child has ended; past it, a pipe
// kept open by a process the child started no longer holds the run up.
constexpr auto AFTER_EXIT = std::chrono::milliseconds(200);
constexpr int EXIT_CHECK_MS = 50;

bool has_ended(pid_t child) {
    siginfo_t info{};
    info.si_pid = 0;
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

}  // namespace

void relay_child_output(pid_t child, int out_fd, int err_fd, bool pass_on, OutputTail& tail,
                        const std::function<void(std::string_view)>& on_output, bool on_output_writes,
                        const std::function<void(int)>& on_lost) {
    struct Source {
        int fd;
        int own_fd;
        OutputTail::Stream stream;
    };
    Source sources[] = {{out_fd, STDOUT_FILENO, OutputTail::Stream::out},
                        {err_fd, STDERR_FILENO, OutputTail::Stream::err}};
    // Closed on every way out, a failure to keep the tail included.
    struct CloseAtEnd {
        Source* sources;
        ~CloseAtEnd() {
            for (int i = 0; i < 2; ++i) {
                if (sources[i].fd >= 0) ::close(sources[i].fd);
            }
        }
    } close_at_end{sources};
    bool ended = false;
    Clock::time_point give_up{};
    char buffer[65536];

    while (sources[0].fd >= 0 || sources[1].fd >= 0) {
        pollfd fds[2];
        nfds_t count = 0;
        for (const auto& s : sources) {
            if (s.fd >= 0) fds[count++] = {s.fd, POLLIN, 0};
        }
        int timeout = EXIT_CHECK_MS;
        if (ended) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - Clock::now()).count();
            if (left <= 0) break;
            timeout = static_cast<int>(left);
        }
        const int ready = ::poll(fds, count, timeout);
        if (ready < 0 && errno != EINTR) break;
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents == 0) continue;
            for (auto& s : sources) {
                if (s.fd != fds[i].fd) continue;
                const ssize_t n = ::read(s.fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ::close(s.fd);
                    s.fd = -1;
                    continue;
                }
                tail.append(s.stream, {buffer, static_cast<std::size_t>(n)});
                if (pass_on && on_output) on_output({buffer, static_cast<std::size_t>(n)});
                // This program's own output may be closed or never read; the
                // run goes on either way, and what it refuses is dropped.
                // Once a signal has come, nothing waits for a reader.
                if (pass_on && !(on_output && on_output_writes) && !write_all_while(s.own_fd, {buffer, static_cast<std::size_t>(n)},
                                                [] { return pending_interruption() == 0; })) {
                    const int error = errno;
                    if (pending_interruption() != 0) {
                        pass_on = false;
                    } else if (error != EPIPE && on_lost) {
                        on_lost(error);
                    }
                }
            }
        }
        if (!ended && has_ended(child)) {
            ended = true;
            give_up = Clock::now() + AFTER_EXIT;
        }
    }
}

}  // namespace flash

