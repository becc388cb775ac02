#include "job_waiter.hpp"

#include <windows.h>

#include <io.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace flash_line {

namespace {

// How often a wait looks at the interruption, which wakes no one here.
constexpr auto LOOK_EVERY = std::chrono::milliseconds(100);

}  // namespace

// A pipe cannot be polled on Windows: each stream is read on a thread of
// its own, into one queue the station waits on.
struct JobWaiter::State {
    std::function<bool()> interrupted;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<News> queue;
    bool stopped = false;
    struct Reader {
        flash::UniqueFd stream;  // closed once its thread has ended
        std::thread thread;
    };
    std::map<std::size_t, Reader> readers;  // only the wait's thread changes it

    void read(std::size_t key, int fd) {
        const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
        while (true) {
            char buffer[4096];
            DWORD n = 0;
            // Its end, or a failure: either way no more comes from it.
            const bool ok = handle != INVALID_HANDLE_VALUE && ReadFile(handle, buffer, sizeof buffer, &n, nullptr);
            const bool ended = !ok || n == 0;
            {
                const std::lock_guard lock(mutex);
                queue.push_back({key, ended ? std::string() : std::string(buffer, n), ended});
            }
            changed.notify_all();
            if (ended) return;
        }
    }
};

JobWaiter::JobWaiter(std::function<bool()> interrupted) : state_(std::make_unique<State>()) {
    state_->interrupted = std::move(interrupted);
}

JobWaiter::~JobWaiter() {
    for (auto& [key, reader] : state_->readers) reader.thread.join();
}

void JobWaiter::watch(std::size_t key, flash::UniqueFd status) {
    const int fd = status.get();
    State::Reader& reader = state_->readers[key];
    reader.stream = std::move(status);
    reader.thread = std::thread([state = state_.get(), key, fd] { state->read(key, fd); });
}

void JobWaiter::stop() {
    {
        const std::lock_guard lock(state_->mutex);
        state_->stopped = true;
    }
    state_->changed.notify_all();
}

JobWaiter::Woken JobWaiter::wait(std::chrono::steady_clock::time_point until, bool for_interruption, bool for_stop) {
    Woken woken;
    std::unique_lock lock(state_->mutex);
    while (true) {
        if (!state_->queue.empty() || (for_stop && state_->stopped)) break;
        if (for_interruption && state_->interrupted && state_->interrupted()) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        state_->changed.wait_until(lock, std::min(until, now + LOOK_EVERY));
    }
    woken.news.assign(state_->queue.begin(), state_->queue.end());
    state_->queue.clear();
    woken.stopped = for_stop && state_->stopped;
    lock.unlock();
    // A stream that has ended has its thread at its last step.
    for (const News& news : woken.news) {
        if (!news.ended) continue;
        if (const auto reader = state_->readers.find(news.key); reader != state_->readers.end()) {
            reader->second.thread.join();
            state_->readers.erase(reader);
        }
    }
    return woken;
}

}  // namespace flash_line
