// The test children on Windows, over the core's Process: standard output
// read through a pipe (standard error too, kept apart unless merged), in a
// process group of its own, ended with its job at destruction.
#include "child_process.hpp"

#include "platform/process.hpp"
#include "platform/wide_text.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <thread>

namespace flash::test {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// An exit code equal to this is reported by finish as an end by SIGINT.
constexpr DWORD ENDED_BY_CONSOLE = 0xC000013A;

// "NAME=value" sets NAME; a bare "NAME" takes it away (an empty value:
// Process sets, it does not remove).
std::vector<std::pair<std::string, std::string>> environment_with(const std::vector<std::string>& env) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const std::string& entry : env) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            entries.emplace_back(entry, "");
        } else {
            entries.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
        }
    }
    return entries;
}

// The child starts in `cwd`: Process starts it in ours.
class InFolder {
public:
    explicit InFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
    ~InFolder() {
        std::error_code ignored;
        fs::current_path(old_, ignored);
    }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    fs::path old_;
};

}  // namespace

Child::Child(const std::vector<std::string>& argv, const fs::path& cwd, const ChildOptions& options)
    : own_group_(true) {
    // Only pipe and merged are accepted; the other ChildStdout modes throw before anything starts.
    if (options.stdout_to != ChildStdout::pipe && options.stdout_to != ChildStdout::merged) {
        throw std::runtime_error("a child's standard output can only be a pipe on Windows");
    }
    if (argv.empty()) throw std::runtime_error("no program to start");
    Process::Options process_options;
    process_options.output = Process::Output::read;
    process_options.environment = environment_with(options.env);
    // Process takes the program apart from its arguments, so argv[0] is passed alone and left out
    // of arguments.
    const std::vector<std::string> arguments(argv.begin() + 1, argv.end());
    {
        const InFolder in_folder(cwd);
        process_ = std::make_shared<Process>(argv[0], arguments, process_options);
    }
    if (!process_->started()) throw std::runtime_error("cannot start " + argv[0] + ": " + process_->start_error());
    pid_ = static_cast<pid_t>(process_->id());
    merged_ = options.stdout_to == ChildStdout::merged;
    // out_fd_ is no descriptor here: 0 marks standard output as still read, and the -1 from
    // close_stdout marks it as given up.
    out_fd_ = 0;  // open: not yet closed by close_stdout
}

Child::~Child() {
    if (!finished_) {
        // end() stops a child still running before finish waits for it.
        process_->end();
        finish();
    }
}

bool Child::read_until(const std::string& text, int times, std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    const auto count = [&] {
        int found = 0;
        for (auto at = out_.find(text); at != std::string::npos; at = out_.find(text, at + text.size())) ++found;
        return found;
    };
    while (count() < times) {
        // The output has ended or is no longer read, so the text can no longer come.
        if (out_fd_ < 0 || process_->output_ended()) return false;
        const auto now = Clock::now();
        if (now >= until) return false;
        // Waits at most 20 s or until within ends; an empty chunk means nothing came, and a chunk
        // from standard error goes to err_ unless merged.
        const auto chunk = process_->next_output(std::min(until, now + std::chrono::seconds(20)));
        if (!chunk) return false;
        (chunk->from_error && !merged_ ? err_ : out_) += chunk->bytes;
    }
    return true;
}

// Only the flag changes: finish still drains the output but keeps none of it.
void Child::close_stdout() { out_fd_ = -1; }

bool Child::ends_within(std::chrono::milliseconds timeout) {
    return process_->wait(Clock::now() + timeout).has_value();
}

ChildResult Child::finish(std::chrono::milliseconds deadline) {
    // Set first, so the destructor does not end and finish this child again.
    finished_ = true;
    ChildResult result;
    const auto until = Clock::now() + deadline;
    bool late = false;
    // Output is drained until Process reports its end, or until the deadline passes, which marks
    // the child late.
    while (!process_->output_ended()) {
        if (Clock::now() >= until) {
            late = true;
            break;
        }
        if (const auto chunk = process_->next_output(until)) {
            if (out_fd_ >= 0) (chunk->from_error && !merged_ ? err_ : out_) += chunk->bytes;
        }
    }
    // A late child is not waited for; otherwise its exit code is waited for within the same
    // deadline.
    std::optional<int> code = late ? std::nullopt : process_->wait(until);
    if (!code) {
        ADD_FAILURE() << "the child " << pid_ << " had not ended after " << deadline.count() << " ms: ended";
        process_->end();
        // After end() the child gets 10 s more; if no code comes, the exit code is taken as -1.
        code = process_->wait(Clock::now() + std::chrono::seconds(10));
    }
    const auto exit_code = static_cast<DWORD>(code.value_or(-1));
    // ENDED_BY_CONSOLE is reported as SIGINT with status 128 + SIGINT; any other code becomes the
    // status as it is.
    if (exit_code == ENDED_BY_CONSOLE) {
        result.signal = SIGINT;
        result.status = 128 + SIGINT;
    } else {
        result.status = static_cast<int>(exit_code);
    }
    result.out = out_;
    result.err = err_;
    return result;
}

ChildResult run_child(const std::vector<std::string>& argv, const fs::path& cwd, const std::vector<std::string>& env,
                      bool merge) {
    return Child(argv, cwd, {env, merge ? ChildStdout::merged : ChildStdout::pipe}).finish();
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace flash::test
