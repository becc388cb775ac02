#pragma once

#include <chrono>
#include <exception>
#include <string_view>

#include <sys/types.h>

namespace flash {

// Ends a run that SIGINT, SIGTERM, SIGHUP or SIGQUIT interrupted: no further
// esptool command starts once one of them has arrived. Only the front ends
// catch it.
class RunInterrupted final : public std::exception {
public:
    explicit RunInterrupted(int signal) : signal_(signal) {}
    int signal() const noexcept { return signal_; }
    const char* what() const noexcept override { return "run interrupted by a signal"; }

private:
    int signal_;
};

// Catches SIGINT, SIGTERM, SIGHUP and SIGQUIT for its lifetime (one run,
// or a station's life), those the program was started with ignored
// excepted. A signal that arrives is remembered and passed on to every
// running child, except one the terminal sent: that went to the whole
// process group, children included, and a second one would cut their own
// clean-up short. The previous handlers come back on destruction. Raises
// std::system_error when the handlers cannot be installed, before any child
// could start.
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

// The children a signal is passed on to, up to MAX_RUNNING_CHILDREN at once.
// A signal that came before the child was known reaches it on adding.
inline constexpr int MAX_RUNNING_CHILDREN = 64;
void add_running_child(pid_t pid);
void remove_running_child(pid_t pid);

// A descriptor that becomes readable when a signal arrives, for a caller
// that waits in poll(2) on descriptors of its own; -1 without a guard.
int interruption_wake_fd();

// What an interruption leaves: the device may be partly written once a
// command other than a probe has started, and is untouched before; once
// both slots are verified, only its start was left unconfirmed.
std::string_view interruption_message(bool device_written, bool device_verified = false);

// Writes the interruption message on standard error in the fatal stop's
// form (giving up after a short while when nobody reads it), then ends the
// process by `signal` with its default action.
[[noreturn]] void end_by_interruption(int signal, bool device_written, bool device_verified = false);

// Ends the process by `signal` with its default action, so that whoever
// started it sees how it ended.
[[noreturn]] void end_by_signal(int signal);

}  // namespace flash
