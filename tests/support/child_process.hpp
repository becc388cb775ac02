#pragma once

#include "temp_dir.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace flash {
class Process;
}

namespace flash::test {

struct ChildResult {
    int status = -1;  // exit status; 128 + signal when killed
    int signal = 0;   // the signal that ended it, or 0
    std::string out;  // standard output, or both streams when merged
    std::string err;
};

// Where the child's standard output goes.
enum class ChildStdout {
    pipe,         // read by the test
    merged,       // read by the test, standard error too
    broken_pipe,  // a pipe whose reading end is closed before the start
    full_device,  // /dev/full
    closed,       // not open at all
};

struct ChildOptions {
    std::vector<std::string> env;  // added to this process's environment; a bare "NAME" taken from it
    ChildStdout stdout_to = ChildStdout::pipe;
    bool own_process_group = false;
};

// A started child process; destruction kills one still running and waits.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::filesystem::path& cwd, const ChildOptions& options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Reads standard output until it holds `text` (`times` times); false
    // when it ends first or nothing came for 20 s, or `within` is over.
    bool read_until(const std::string& text, int times = 1,
                    std::chrono::milliseconds within = std::chrono::hours(1));
    // What it has written so far, as read by read_until.
    const std::string& output() const { return out_; }
    // Stops reading standard output, as a reader that goes away does.
    void close_stdout();
    // Whether it ends within `timeout`, without reading its output.
    bool ends_within(std::chrono::milliseconds timeout);
    // Reads standard output to its end and waits for the child, for
    // `deadline` at most: past it the child (its group, when it has one) is
    // killed and reaped, and the test fails.
    ChildResult finish(std::chrono::milliseconds deadline = std::chrono::seconds(90));

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    bool own_group_ = false;
    bool finished_ = false;
    std::string out_;
    TempDir scratch_;
    std::filesystem::path err_file_ = scratch_ / "stderr";
    // Windows: the child itself and what it wrote on standard error.
    std::shared_ptr<flash::Process> process_;
    std::string err_;
    bool merged_ = false;
};

// Runs `argv` in `cwd` with `env` added to this process's environment.
// Standard output goes through a pipe; with `merge`, standard error shares it.
ChildResult run_child(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                      const std::vector<std::string>& env = {}, bool merge = false);

// Polls `condition` until it holds; false after `timeout`.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace flash::test
