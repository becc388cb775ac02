/*
 * Starts a test's child process with posix_spawn and collects what it leaves behind. The
 * constructor wires standard input to /dev/null, standard output as ChildStdout asks, and standard
 * error either into the output pipe when merged or into a file in the child's scratch folder; it
 * can also give the child a process group of its own. read_until and finish both append the pipe's
 * bytes to out_, so the result of finish includes what was read before it. finish drains the pipe
 * and waits for the child under one deadline, kills it when late, reaps it and fills a
 * ChildResult; the destructor kills and finishes a child that nobody finished.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace flash::test {

namespace fs = std::filesystem;

namespace {

// "NAME=value" sets NAME; a bare "NAME" takes it away.
std::vector<std::string> environment_with(const std::vector<std::string>& env) {
    // The key is the entry up to and including its "=": with "PATH=/bin" inherited, env "PATH=/x"
    // or a bare "PATH" both match "PATH=", so the inherited entry is dropped.
    auto overridden = [&env](const std::string& entry) {
        const std::string key = entry.substr(0, entry.find('=') + 1);
        for (const auto& e : env) {
            if (e.compare(0, key.size(), key) == 0 || e + "=" == key) return true;
        }
        return false;
    };
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        if (!overridden(*e)) environment.emplace_back(*e);
    }
    // Only entries holding "=" are added after the inherited ones, so a bare name removes its
    // variable and adds nothing.
    for (const auto& e : env) {
        if (e.find('=') != std::string::npos) environment.push_back(e);
    }
    return environment;
}

// The pointers point into texts, which must outlive their use and keep their size; the trailing
// nullptr ends the list as posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& t : texts) result.push_back(t.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const fs::path& cwd, const ChildOptions& options)
    : own_group_(options.own_process_group) {
    std::vector<std::string> environment = environment_with(options.env);
    // argv is copied because posix_spawn takes non-const char pointers, which pointers() gets from
    // data().
    std::vector<std::string> args = argv;
    auto envp = pointers(environment);
    auto argp = pointers(args);

    int fds[2] = {-1, -1};
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in this order: standard input, standard output, standard
    // error, then both pipe ends are closed, since the dup2 copies are all it needs and a stray
    // write end would keep the reader from seeing end of file.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    switch (options.stdout_to) {
        case ChildStdout::pipe:
        case ChildStdout::merged:
        case ChildStdout::broken_pipe: posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO); break;
        case ChildStdout::full_device:
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
            break;
        case ChildStdout::closed: posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO); break;
    }
    if (options.stdout_to == ChildStdout::merged) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    } else {
        // Without merging, standard error goes to err_file_ in scratch_, which finish reads back
        // into result.err.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    }
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    // addchdir_np is a non-portable extension; only the child starts in cwd, while this process
    // stays where it is.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // The reading end is closed before the start, so the child writes into a pipe with no reader.
    if (options.stdout_to == ChildStdout::broken_pipe) {
        ::close(fds[0]);
        fds[0] = -1;
    }

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (own_group_) {
        // Process group 0 makes the child the leader of a new group whose id is its pid, so
        // kill(-pid_) reaches it and whatever it starts.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    }
    const int rc = ::posix_spawn(&pid_, argp[0], &actions, &attributes, argp.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_fd_ = fds[0];
    // posix_spawn returns the error number rather than setting errno, hence strerror(rc).
    if (rc != 0) {
        if (out_fd_ >= 0) ::close(out_fd_);
        throw std::runtime_error(std::string("cannot start ") + argp[0] + ": " + std::strerror(rc));
    }
}

Child::~Child() {
    // A child not yet finished is killed (its whole group, with own_group_) and then reaped by
    // finish.
    if (!finished_) {
        ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
        finish();
    }
}

bool Child::read_until(const std::string& text, int times, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    const auto count = [&] {
        int found = 0;
        // Occurrences are counted without overlap, as the search resumes past each match: "aa" is
        // found twice in "aaaa", not three times.
        for (auto at = out_.find(text); at != std::string::npos; at = out_.find(text, at + text.size())) ++found;
        return found;
    };
    char buffer[4096];
    while (count() < times) {
        if (out_fd_ < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd readable{out_fd_, POLLIN, 0};
        // Each wait lasts at most 20 s or what is left of within; a poll that times out returns
        // false without reading.
        if (::poll(&readable, 1, static_cast<int>(std::min<long long>(20000, left.count()))) == 0) return false;
        const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 bytes is end of file: the text can no longer come.
        if (n <= 0) return false;
        out_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

void Child::close_stdout() {
    // With out_fd_ at -1, read_until returns false at once and finish reads nothing more.
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
}

bool Child::ends_within(std::chrono::milliseconds timeout) {
    return wait_until(
        [this] {
            siginfo_t info{};
            // WNOWAIT leaves the child reapable, so finish's waitpid still gets its status; with
            // WNOHANG and no ended child, waitid returns 0 with si_pid still 0 from the zeroed
            // info, hence the pid check.
            return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == pid_;
        },
        timeout);
}

ChildResult Child::finish(std::chrono::milliseconds deadline) {
    // Set first, so the destructor does not kill and finish this child again.
    finished_ = true;
    ChildResult result;
    const auto until = std::chrono::steady_clock::now() + deadline;
    const auto left_ms = [&] {
        return static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count()));
    };
    bool late = false;
    char buffer[4096];
    while (out_fd_ >= 0) {
        pollfd readable{out_fd_, POLLIN, 0};
        const int ready = ::poll(&readable, 1, left_ms());
        if (ready < 0 && errno == EINTR) continue;
        // A poll timeout means the deadline passed with the pipe still open.
        if (ready == 0) {
            late = true;
            break;
        }
        const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out_.append(buffer, static_cast<std::size_t>(n));
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
    // Its output may end before it does: its end is waited for within the same deadline.
    if (!late && !ends_within(std::chrono::milliseconds(left_ms()))) late = true;
    if (late) {
        ADD_FAILURE() << "the child " << pid_ << " had not ended after " << deadline.count() << " ms: killed";
        ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    // An exit gives its code; a kill gives 128 plus the signal, so SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = out_;
    result.err = read_file(err_file_);
    return result;
}

ChildResult run_child(const std::vector<std::string>& argv, const fs::path& cwd, const std::vector<std::string>& env,
                      bool merge) {
    // The temporary Child is finished here, so its destructor finds finished_ set and kills
    // nothing.
    return Child(argv, cwd, {env, merge ? ChildStdout::merged : ChildStdout::pipe}).finish();
}

// The condition is checked before the deadline, so one that already holds returns true even with a
// zero timeout.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace flash::test
