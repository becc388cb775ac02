#include "esptool_runner.hpp"

#include "fatal_stop.hpp"
#include "interruption.hpp"
#include "output_relay.hpp"
#include "output_sink.hpp"
#include "run_context.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <utility>

extern char** environ;

namespace flash {

namespace {

constexpr const char* ESPTOOL_NAME = "esptool";
constexpr int START_FAILED = 2;

bool is_executable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The search path as posix_spawnp walks it, the system default when unset.
std::string search_path() {
    if (const char* path = std::getenv("PATH")) return path;
    const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
    std::string fallback(size, '\0');
    if (size > 0) ::confstr(_CS_PATH, fallback.data(), size);
    if (!fallback.empty() && fallback.back() == '\0') fallback.pop_back();
    return fallback;
}

bool found_on_search_path(const std::string& name) {
    const std::string path = search_path();
    std::size_t begin = 0;
    while (true) {
        const std::size_t end = path.find(':', begin);
        std::string dir = path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (dir.empty()) dir = ".";
        if (is_executable_file(dir + "/" + name)) return true;
        if (end == std::string::npos) return false;
        begin = end + 1;
    }
}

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

// The child starts with default signal actions and nothing blocked,
// whatever this program ignores or blocks (SIGPIPE, for one).
class SpawnAttributes {
public:
    SpawnAttributes() {
        ok_ = ::posix_spawnattr_init(&attributes_) == 0;
        if (!ok_) return;
        sigset_t all, none;
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        sigemptyset(&none);
        ok_ = ::posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
              ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
              ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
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
    int read_end = -1;
    int write_end = -1;

    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        close_write_end();
        if (read_end >= 0) ::close(read_end);
    }
    bool open() {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        read_end = fds[0];
        write_end = fds[1];
        return ::fcntl(read_end, F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(write_end, F_SETFD, FD_CLOEXEC) == 0;
    }
    void close_write_end() {
        if (write_end >= 0) ::close(write_end);
        write_end = -1;
    }
    int take_read_end() { return std::exchange(read_end, -1); }
};

// The inherited environment with PYTHONUNBUFFERED=1: a Python esptool then
// writes both streams as it goes, so its lines keep the order it wrote them
// in, through a pipe as on a terminal.
class ChildEnvironment {
public:
    ChildEnvironment() {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            if (std::string_view(*entry).starts_with("PYTHONUNBUFFERED=")) continue;
            pointers_.push_back(*entry);
        }
        pointers_.push_back(const_cast<char*>(UNBUFFERED));
        pointers_.push_back(nullptr);
    }
    char* const* get() const { return pointers_.data(); }

private:
    static constexpr const char* UNBUFFERED = "PYTHONUNBUFFERED=1";
    std::vector<char*> pointers_;
};

bool spawn_esptool(const std::vector<std::string>& args, SpawnActions& actions, pid_t& pid) {
    const std::string executable = esptool_executable();
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    SpawnAttributes attributes;
    if (!attributes.ok()) return false;
    const ChildEnvironment environment;
    // posix_spawn reports its own failures by return value; errno is not set.
    const int rc =
        uses_bundled_esptool()
            ? ::posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argv.data(), environment.get())
            : ::posix_spawnp(&pid, executable.c_str(), actions.get(), attributes.get(), argv.data(), environment.get());
    return rc == 0;
}

int wait_for(pid_t pid) {
    // Wait without reaping first, so a signal passed on between the child's
    // end and its reaping can never reach a process that took over its pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    set_running_child(0);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return START_FAILED;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return START_FAILED;
}

}  // namespace

std::string esptool_executable() {
    return uses_bundled_esptool() ? (bundled_dir() / ESPTOOL_NAME).string() : std::string(ESPTOOL_NAME);
}

std::string esptool_location_description() {
    return uses_bundled_esptool() ? esptool_executable() : std::string("esptool (on the search path)");
}

bool esptool_available() {
    return uses_bundled_esptool() ? is_executable_file(esptool_executable()) : found_on_search_path(ESPTOOL_NAME);
}

void check_esptool_available() {
    if (!esptool_available()) die(StopReason::utility_missing, "Flashing utility not found: " + esptool_location_description());
}

int run_esptool(const std::vector<std::string>& args, bool silent) { return run_esptool_attempt(args, silent).status; }

EsptoolAttempt run_esptool_attempt(const std::vector<std::string>& args, bool silent) {
    stop_if_interrupted();
    const auto sink = current_output_sink();
    const bool sink_keeps = sink->keeps_esptool_output();
    // A silent run's output is read and kept rather than thrown away: a
    // probe's answer tells the chip, its revision and its flash size.
    const bool keep_output = sink_keeps || silent;

    SpawnActions actions;
    Pipe out, err;
    bool ready = actions.redirect_to_null(STDIN_FILENO, O_RDONLY);
    if (keep_output) {
        ready = ready && out.open() && err.open() && actions.duplicate(out.write_end, STDOUT_FILENO) &&
                actions.duplicate(err.write_end, STDERR_FILENO);
    }
    pid_t pid = 0;
    if (!ready || !spawn_esptool(args, actions, pid)) {
        EsptoolAttempt failed{args, START_FAILED, /*started=*/false, {}};
        if (sink_keeps) sink->esptool_attempt(failed);
        return failed;
    }
    set_running_child(pid);
    OutputTail tail;
    if (keep_output) {
        out.close_write_end();
        err.close_write_end();
        relay_child_output(pid, out.take_read_end(), err.take_read_end(), /*pass_on=*/!silent, tail);
    }
    EsptoolAttempt attempt{args, wait_for(pid), /*started=*/true, tail.lines()};
    if (sink_keeps) sink->esptool_attempt(attempt);
    // A child that ended because the run was interrupted is no failed attempt.
    stop_if_interrupted();
    return attempt;
}

void note_refused_rate(const std::vector<std::string>& args) {
    const auto sink = current_output_sink();
    if (!sink->keeps_esptool_output()) return;
    EsptoolAttempt refused{args, START_FAILED, /*started=*/false, {}};
    refused.rate_refused = true;
    sink->esptool_attempt(refused);
}

}  // namespace flash
