#pragma once

#include <chrono>
#include <exception>

#include <sys/types.h>

namespace flash {

// Ends a run that SIGINT, SIGTERM or SIGHUP interrupted: no further esptool
// command starts once one of them has arrived. Only the front ends catch it.
class RunInterrupted final : public std::exception {
public:
    explicit RunInterrupted(int signal) : signal_(signal) {}
    int signal() const noexcept { return signal_; }
    const char* what() const noexcept override { return "run interrupted by a signal"; }

private:
    int signal_;
};

// Catches SIGINT, SIGTERM and SIGHUP for its lifetime (one run). A signal
// that arrives is passed on to the running esptool child and remembered;
// the previous handlers come back on destruction.
class InterruptionGuard {
public:
    InterruptionGuard();
    ~InterruptionGuard();
    InterruptionGuard(const InterruptionGuard&) = delete;
    InterruptionGuard& operator=(const InterruptionGuard&) = delete;
};

// The signal that interrupted the current run, or 0.
int pending_interruption();

// Raises RunInterrupted when a signal has arrived.
void stop_if_interrupted();

// Sleeps for `duration`, or less when a signal arrives meanwhile.
void sleep_unless_interrupted(std::chrono::milliseconds duration);

// The running child that a signal is passed on to; 0 for none.
void set_running_child(pid_t pid);

// Writes the interruption message on standard error in the fatal stop's
// form, then ends the process by `signal` with its default action.
[[noreturn]] void end_by_interruption(int signal);

}  // namespace flash
