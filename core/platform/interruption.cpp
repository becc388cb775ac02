#include "platform/interruption.hpp"

#include "platform/pipe.hpp"
#include "platform/process_signals.hpp"
#include "platform/write_all.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace flash {

namespace {

constexpr int CAUGHT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Touched by the handler, so lock-free atomics only.
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);
std::atomic<int> caught_signal{0};
std::atomic<pid_t> running_children[MAX_RUNNING_CHILDREN];
// A byte written here wakes a sleeping run on whichever thread it sleeps.
std::atomic<int> wake_write_fd{-1};
int wake_read_fd = -1;
struct sigaction previous_actions[std::size(CAUGHT_SIGNALS)];
bool installed[std::size(CAUGHT_SIGNALS)];

// The terminal sends SIGINT, SIGQUIT and SIGHUP to its whole foreground
// process group, which our children share: such a signal has reached them
// already. One that another process sent (kill) names its sender and
// reached only us.
bool sent_by_the_terminal(int signal, const siginfo_t* info) {
    return (signal == SIGINT || signal == SIGQUIT || signal == SIGHUP) && info != nullptr && info->si_pid == 0;
}

extern "C" void on_interrupt(int signal, siginfo_t* info, void*) {
    const int saved_errno = errno;
    int none = 0;
    caught_signal.compare_exchange_strong(none, signal);
    if (!sent_by_the_terminal(signal, info)) {
        for (auto& child : running_children) {
            if (const pid_t pid = child.load(); pid > 0) ::kill(pid, signal);
        }
    }
    if (const int fd = wake_write_fd.load(); fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
    }
    errno = saved_errno;
}

void restore_actions(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (installed[i]) ::sigaction(CAUGHT_SIGNALS[i], &previous_actions[i], nullptr);
        installed[i] = false;
    }
}

void close_wake_pipe() {
    if (const int fd = wake_write_fd.exchange(-1); fd >= 0) ::close(fd);
    if (wake_read_fd >= 0) ::close(wake_read_fd);
    wake_read_fd = -1;
}

}  // namespace

InterruptionGuard::InterruptionGuard() {
    caught_signal = 0;
    int fds[2];
    // Without it a signal could not cut a retry pause short.
    if (!open_pipe(fds, true)) {
        throw std::system_error(errno, std::generic_category(), "cannot make the pipe that signals wake a run by");
    }
    wake_read_fd = fds[0];
    wake_write_fd = fds[1];
    struct sigaction action {};
    action.sa_sigaction = on_interrupt;
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (const int signal : CAUGHT_SIGNALS) sigaddset(&action.sa_mask, signal);
    for (std::size_t i = 0; i < std::size(CAUGHT_SIGNALS); ++i) {
        // What the program was started with ignored stays ignored (nohup).
        installed[i] = !ignored_at_start(CAUGHT_SIGNALS[i]);
        if (installed[i] && ::sigaction(CAUGHT_SIGNALS[i], &action, &previous_actions[i]) != 0) {
            const int error = errno;
            restore_actions(i);
            close_wake_pipe();
            throw std::system_error(error, std::generic_category(), "cannot catch interrupting signals");
        }
    }
}

InterruptionGuard::~InterruptionGuard() {
    restore_actions(std::size(CAUGHT_SIGNALS));
    close_wake_pipe();
}

int pending_interruption() { return caught_signal.load(); }

void stop_if_interrupted() {
    if (const int signal = pending_interruption()) throw RunInterrupted(signal);
}

void sleep_unless_interrupted(std::chrono::milliseconds duration) {
    if (wake_read_fd < 0) {
        std::this_thread::sleep_for(duration);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (!pending_interruption()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd wake{wake_read_fd, POLLIN, 0};
        ::poll(&wake, 1, static_cast<int>(left.count()));
    }
}

void add_running_child(pid_t pid) {
    for (auto& slot : running_children) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) break;
    }
    // A signal that came before the child was known still reaches it.
    if (const int signal = pending_interruption()) ::kill(pid, signal);
}

void remove_running_child(pid_t pid) {
    for (auto& slot : running_children) {
        pid_t mine = pid;
        if (slot.compare_exchange_strong(mine, 0)) break;
    }
}

int interruption_wake_fd() { return wake_read_fd; }

void end_by_signal(int signal) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);
}

}  // namespace flash
