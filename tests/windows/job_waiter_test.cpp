// The station's waiting on Windows, where its jobs' status pipes cannot be
// polled: a writer thread stands in for a job.
#include "job_waiter.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <map>
#include <thread>

namespace flash_line {
namespace {

using Clock = std::chrono::steady_clock;

// Binary, non-inherited ends; if _pipe fails both stay empty, which tests check through read's
// truth value.
struct StatusPipe {
    flash::UniqueFd read, write;
    StatusPipe() {
        int fds[2];
        if (_pipe(fds, 4096, _O_BINARY | _O_NOINHERIT) == 0) {
            read.reset(fds[0]);
            write.reset(fds[1]);
        }
    }
};

void say(const flash::UniqueFd& fd, const std::string& text) {
    // ASSERT_EQ in a void helper returns only from the helper, so the caller goes on after a
    // failed write.
    ASSERT_EQ(_write(fd.get(), text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
}

// Waits until each key has ended, gathering what came; a long deadline ends
// a wait that would hang.
std::map<std::size_t, std::string> until_ended(JobWaiter& waiter, std::size_t keys) {
    std::map<std::size_t, std::string> heard;
    std::size_t ended = 0;
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    while (ended < keys && Clock::now() < give_up) {
        // The two false flags keep interruption and stop from ending the wait; only news or
        // give_up does.
        for (const auto& news : waiter.wait(give_up, false, false).news) {
            // Bytes are appended per key, so a stream split into any chunks still joins back in
            // its order.
            heard[news.key] += news.bytes;
            if (news.ended) ++ended;
        }
    }
    return heard;
}

TEST(JobWaiter, EachJobsStatusLinesArriveInOrderAndItsEndAfterThem) {
    // The predicate never reports an interruption.
    JobWaiter waiter([] { return false; });
    StatusPipe first, second;
    ASSERT_TRUE(first.read && second.read);
    // The keys are arbitrary; the waiter takes ownership of each read end.
    waiter.watch(7, std::move(first.read));
    waiter.watch(9, std::move(second.read));
    std::thread jobs([&] {
        for (int i = 0; i < 50; ++i) {
            say(first.write, "step " + std::to_string(i) + "\n");
            say(second.write, "progress " + std::to_string(i) + "\n");
        }
        // Closing the write ends is what makes the waiter report each job as ended.
        first.write.reset();
        second.write.reset();
    });
    const auto heard = until_ended(waiter, 2);
    jobs.join();
    std::string first_said, second_said;
    for (int i = 0; i < 50; ++i) {
        first_said += "step " + std::to_string(i) + "\n";
        second_said += "progress " + std::to_string(i) + "\n";
    }
    // Each key gets exactly its own lines in order, none of the other's mixed in.
    EXPECT_EQ(heard, (std::map<std::size_t, std::string>{{7, first_said}, {9, second_said}}));
    // Nothing is left to hear from them.
    EXPECT_TRUE(waiter.wait(Clock::now() + std::chrono::milliseconds(50), false, false).news.empty());
}

TEST(JobWaiter, AJobThatEndsWithoutAWordIsToldAsEnded) {
    JobWaiter waiter([] { return false; });
    StatusPipe pipe;
    waiter.watch(1, std::move(pipe.read));
    // The write end is closed before anything is written, so the only news is an end with no
    // bytes.
    pipe.write.reset();
    const JobWaiter::Woken woken = waiter.wait(Clock::now() + std::chrono::seconds(20), false, false);
    ASSERT_EQ(woken.news.size(), 1u);
    EXPECT_EQ(woken.news[0].key, 1u);
    EXPECT_TRUE(woken.news[0].ended);
    EXPECT_EQ(woken.news[0].bytes, "");
}

TEST(JobWaiter, EndsAtItsDeadlineWhenNothingComes) {
    JobWaiter waiter([] { return false; });
    StatusPipe pipe;
    waiter.watch(1, std::move(pipe.read));
    const auto until = Clock::now() + std::chrono::milliseconds(300);
    // Both flags are on, but with neither interruption nor stop the wait runs to its deadline.
    const JobWaiter::Woken woken = waiter.wait(until, true, true);
    EXPECT_GE(Clock::now(), until);
    EXPECT_TRUE(woken.news.empty());
    EXPECT_FALSE(woken.stopped);
    // The write end is closed and the end drained, so nothing is left for the waiter when it goes.
    pipe.write.reset();
    EXPECT_EQ(until_ended(waiter, 1).size(), 1u);
}

TEST(JobWaiter, AnInterruptionOrTheStopEndsTheWaitLongBeforeItsDeadline) {
    // The same checks run once ending by interruption and once by stop.
    for (const bool by_stop : {false, true}) {
        SCOPED_TRACE(by_stop ? "stop" : "interruption");
        std::atomic<bool> interrupted = false;
        JobWaiter waiter([&] { return interrupted.load(); });
        StatusPipe pipe;
        waiter.watch(1, std::move(pipe.read));
        const auto until = Clock::now() + std::chrono::seconds(30);
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (by_stop) {
                // stop is called from another thread while wait blocks.
                waiter.stop();
            } else {
                interrupted = true;
            }
        });
        const JobWaiter::Woken woken = waiter.wait(until, true, true);
        other.join();
        // Ended well before the 30-second deadline.
        EXPECT_LT(Clock::now(), until);
        EXPECT_TRUE(woken.news.empty());
        EXPECT_EQ(woken.stopped, by_stop);
        // Not asked for, neither ends a wait.
        const auto soon = Clock::now() + std::chrono::milliseconds(250);
        // interrupted stays true in that case and stop has been called, yet with both flags off
        // this wait still lasts until soon.
        const JobWaiter::Woken after = waiter.wait(soon, false, false);
        EXPECT_GE(Clock::now(), soon);
        EXPECT_FALSE(after.stopped);
        pipe.write.reset();
        EXPECT_EQ(until_ended(waiter, 1).size(), 1u);
    }
}

}  // namespace
}  // namespace flash_line
