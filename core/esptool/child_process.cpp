#include "esptool/child_process.hpp"

#include "platform/child_descriptors.hpp"
#include "platform/interruption.hpp"
#include "esptool/output_relay.hpp"
#include "platform/pipe.hpp"
#include "platform/process_signals.hpp"
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace flash {

namespace {

class SpawnActions {
public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    bool redirect_to_null(int fd, int flags) {
        return ok_ && ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0) == 0;
    }
    bool duplicate(int from, int to) { return ok_ && ::posix_spawn_file_actions_adddup2(&actions_, from, to) == 0; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

// The child starts with default signal actions and nothing blocked, except
// what the program itself was started with ignored: nohup's promise holds
// for esptool too.
class SpawnAttributes {
public:
    SpawnAttributes() {
        ok_ = ::posix_spawnattr_init(&attributes_) == 0 && set_child_signal_defaults(attributes_);
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
    bool ok_ = false;
};

// A pipe for one of esptool's output streams. Both ends close on exec, so a
// child gets only the end that is duplicated onto its own stream.
struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;

    void open() {
        int fds[2];
        if (!open_pipe(fds, false)) {
            throw std::system_error(errno, std::generic_category(), "cannot make a pipe for esptool's output");
        }
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }
};

// A pipe's reading end that holds `text` and then its end; none, with the
// error's number in `error`, when it cannot be made or `text` does not fit.
UniqueFd input_pipe(const std::string& text, int& error) {
    int fds[2];
    if (!open_pipe(fds, false)) {
        error = errno;
        return {};
    }
    UniqueFd read_end(fds[0]);
    const UniqueFd write_end(fds[1]);
    // Nobody reads before the child starts: a write that would wait fails instead.
    if (::fcntl(write_end.get(), F_SETFL, O_NONBLOCK) != 0) {
        error = errno;
        return {};
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(write_end.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 && errno != EAGAIN ? errno : E2BIG;
            return {};
        }
        written += static_cast<std::size_t>(n);
    }
    return read_end;
}

// The inherited environment with PYTHONUNBUFFERED=1: a Python esptool then
// writes both streams as it goes, so its lines keep the order it wrote them
// in, through a pipe as on a terminal.
class ChildEnvironment {
public:
    explicit ChildEnvironment(const std::vector<std::string>& own) {
        const auto replaced = [&](std::string_view entry) {
            if (entry.starts_with("PYTHONUNBUFFERED=")) return true;
            for (const std::string& mine : own) {
                if (entry.starts_with(std::string_view(mine).substr(0, mine.find('=') + 1))) return true;
            }
            return false;
        };
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            if (replaced(*entry)) continue;
            pointers_.push_back(*entry);
        }
        for (const std::string& mine : own) pointers_.push_back(const_cast<char*>(mine.c_str()));
        pointers_.push_back(const_cast<char*>(UNBUFFERED));
        pointers_.push_back(nullptr);
    }
    char* const* get() const { return pointers_.data(); }

private:
    static constexpr const char* UNBUFFERED = "PYTHONUNBUFFERED=1";
    std::vector<char*> pointers_;
};

constexpr int START_FAILED = 2;

}  // namespace

ChildProcess::ChildProcess(const std::string& executable, const std::vector<std::string>& args, Options options)
    : options_(options) {
    SpawnActions actions;
    Pipe out, err;
    UniqueFd input;
    if (!options.input.empty()) {
        input = input_pipe(options.input, spawn_error_);
        if (!input) return;
    }
    bool ready = input ? actions.duplicate(input.get(), STDIN_FILENO) : actions.redirect_to_null(STDIN_FILENO, O_RDONLY);
    if (options.keep_output) {
        out.open();
        err.open();
        ready = ready && actions.duplicate(out.write_end.get(), STDOUT_FILENO) &&
                actions.duplicate(err.write_end.get(), STDERR_FILENO);
    } else if (options.discard_output) {
        ready = ready && actions.redirect_to_null(STDOUT_FILENO, O_WRONLY) &&
                actions.redirect_to_null(STDERR_FILENO, O_WRONLY);
    }
    if (options.descriptor_3 >= 0) ready = ready && actions.duplicate(options.descriptor_3, 3);
    const int first_closed = options.descriptor_3 >= 0 ? 4 : 3;
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    SpawnAttributes attributes;
    const ChildEnvironment environment(options_.environment);
    // The child gets its three standard streams (and descriptor 3 when
    // asked) and nothing else of ours.
    if (!ready || !attributes.ok() || !keep_only_low_descriptors(*actions.get(), *attributes.get(), first_closed)) {
        spawn_error_ = ENOMEM;
        return;
    }
    // posix_spawn reports its own failures by return value; errno is not set.
    pid_t pid = 0;
    const int rc = options.use_search_path
                       ? ::posix_spawnp(&pid, executable.c_str(), actions.get(), attributes.get(), argv.data(),
                                        environment.get())
                       : ::posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argv.data(),
                                       environment.get());
    if (rc != 0) {
        spawn_error_ = rc;
        return;
    }
    pid_ = pid;
    add_running_child(pid_);
    if (options.keep_output) {
        out.write_end.reset();
        err.write_end.reset();
        out_fd_ = std::move(out.read_end);
        err_fd_ = std::move(err.read_end);
    }
}

ChildProcess::~ChildProcess() {
    if (started() && !reaped_) {
        ::kill(pid_, SIGKILL);
        reap_now();
    }
}

void ChildProcess::reap_now() {
    remove_running_child(pid_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

int ChildProcess::finish(OutputTail& tail, bool& waited) {
    waited = false;
    if (!started()) return START_FAILED;
    if (options_.keep_output) {
        relay_child_output(pid_, out_fd_.release(), err_fd_.release(), options_.pass_on, tail,
                           options_.on_output, options_.on_output_writes, options_.on_output_lost);
    }
    // Wait without reaping first, so a signal passed on between the child's
    // end and its reaping can never reach a process that took over its pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    remove_running_child(pid_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno == EINTR) continue;
        reaped_ = true;  // ECHILD: someone else collected it
        return START_FAILED;
    }
    reaped_ = true;
    waited = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    waited = false;
    return START_FAILED;
}

}  // namespace flash
