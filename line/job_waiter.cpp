/*
 * Waits, on POSIX, for the jobs' status pipes, the interruption's wake descriptor and a stop pipe
 * of its own, all in one poll that times out at the deadline. `watch` keeps each stream's
 * descriptor under its key until the stream ends. Each `wait` reads at most 4096 bytes from every
 * stream that poll marks, drops a stream once a read gives its end or fails, and reports that
 * stream as ended news. `stop` writes one byte into the stop pipe, which nothing drains, so every
 * later wait that asks for the stop returns at once. The interruption callback given to the
 * constructor is not kept.
 */
#include "job_waiter.hpp"

#include "platform/interruption.hpp"
#include "platform/pipe.hpp"

#include <algorithm>
#include <cerrno>
#include <map>

#include <poll.h>
#include <unistd.h>

namespace flash_line {

struct JobWaiter::State {
    std::map<std::size_t, flash::UniqueFd> streams;
    flash::UniqueFd stop_read, stop_write;
};

JobWaiter::JobWaiter(std::function<bool()>) : state_(std::make_unique<State>()) {
    // When the pipe cannot be opened both ends stay empty: `stop` then writes nothing, and `wait`
    // never watches for the stop.
    if (int fds[2]; flash::open_pipe(fds, true)) {
        state_->stop_read.reset(fds[0]);
        state_->stop_write.reset(fds[1]);
    }
}

JobWaiter::~JobWaiter() = default;

void JobWaiter::watch(std::size_t key, flash::UniqueFd status) { state_->streams[key] = std::move(status); }

void JobWaiter::stop() {
    // Never read: once written, it stays readable.
    const char byte = 's';
    if (state_->stop_write) (void)!::write(state_->stop_write.get(), &byte, 1);
}

JobWaiter::Woken JobWaiter::wait(std::chrono::steady_clock::time_point until, bool for_interruption, bool for_stop) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> keys;
    for (const auto& [key, fd] : state_->streams) {
        fds.push_back({fd.get(), POLLIN, 0});
        keys.push_back(key);
    }
    // Once a signal has come the wake stays readable: the caller stops
    // asking for it.
    if (for_interruption) fds.push_back({flash::interruption_wake_fd(), POLLIN, 0});
    const bool stop_watched = for_stop && state_->stop_read;
    if (stop_watched) fds.push_back({state_->stop_read.get(), POLLIN, 0});
    // The time left until `until`, floored at zero, so a deadline already past makes poll only
    // look and return; 250 ms left gives a 250 ms timeout.
    const int timeout = static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count()));
    ::poll(fds.data(), fds.size(), timeout);
    Woken woken;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        // A read cut short by a signal keeps the stream; its bytes are read on the next wait.
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes is the writer's end and a negative count a failure: either way the stream
        // leaves the map and is reported once as ended.
        if (n <= 0) {
            state_->streams.erase(keys[i]);
            woken.news.push_back({keys[i], {}, true});
        } else {
            woken.news.push_back({keys[i], std::string(buffer, static_cast<std::size_t>(n)), false});
        }
    }
    // The stop pipe is pushed last, so when it is watched it is the last entry.
    woken.stopped = stop_watched && (fds.back().revents & POLLIN) != 0;
    return woken;
}

}  // namespace flash_line
