#pragma once

#include "platform/unique_fd.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace flash_line {

// What the station waits on between its turns: the status streams of its
// jobs, the interruption and its own stop, with a deadline. POSIX polls the
// pipes and the interruption's wake descriptor; Windows, whose pipes cannot
// be polled, reads each stream on a thread of its own and asks
// `interrupted` at least every 100 ms.
class JobWaiter {
public:
    explicit JobWaiter(std::function<bool()> interrupted);
    // Its streams' writers (the jobs) must have ended by now.
    ~JobWaiter();
    JobWaiter(const JobWaiter&) = delete;
    JobWaiter& operator=(const JobWaiter&) = delete;

    // Watches a job's status stream (the reading end, taken over) as `key`
    // until it ends.
    void watch(std::size_t key, flash::UniqueFd status);

    // Ends the wait in progress, or the next one, at once; from any thread.
    void stop();

    struct News {
        std::size_t key;
        std::string bytes;   // what came
        bool ended = false;  // then its stream is watched no more
    };
    struct Woken {
        std::vector<News> news;  // in the order each stream's bytes came
        bool stopped = false;    // stop() has been called
    };
    // Waits until `until` at most for news from the streams, the
    // interruption (when `for_interruption`) or the stop (when `for_stop`).
    Woken wait(std::chrono::steady_clock::time_point until, bool for_interruption, bool for_stop);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace flash_line
