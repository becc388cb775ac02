/*
 * Records once, at start, which watched signals arrive ignored, as bits of one atomic mask. From
 * that mask it builds the signal attributes posix_spawn gives each child: every signal reset to
 * its default except those ignored at start, and nothing blocked.
 */
#include "platform/process_signals.hpp"

#include <atomic>

namespace flash {

namespace {

// Signals whose start-time action matters: the ones the program catches or
// ignores itself.
constexpr int WATCHED[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// Written once, before any other thread exists.
std::atomic<unsigned long long> ignored_mask{0};

// One bit per signal number; each watched signal number is below 64, so it fits the mask.
unsigned long long bit(int signal) { return 1ULL << signal; }

}  // namespace

void prepare_process_signals() {
    unsigned long long mask = 0;
    for (const int signal : WATCHED) {
        struct sigaction current {};
        // A null new action only reads the current one.
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) mask |= bit(signal);
    }
    ignored_mask = mask;
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(SIGCHLD, &default_action, nullptr);
}

bool ignored_at_start(int signal) { return (ignored_mask.load() & bit(signal)) != 0; }

void ignore_broken_pipe_signal() { std::signal(SIGPIPE, SIG_IGN); }

sigset_t child_default_signals() {
    sigset_t set;
    sigfillset(&set);
    // SIGKILL and SIGSTOP cannot have their action changed, so they are left out of the set.
    sigdelset(&set, SIGKILL);
    sigdelset(&set, SIGSTOP);
    for (const int signal : WATCHED) {
        if (ignored_at_start(signal)) sigdelset(&set, signal);
    }
    return set;
}

bool set_child_signal_defaults(posix_spawnattr_t& attributes) {
    const sigset_t defaults = child_default_signals();
    sigset_t none;
    sigemptyset(&none);
    return ::posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
           ::posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
           ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
}

}  // namespace flash
