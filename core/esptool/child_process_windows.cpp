#include "esptool/child_process.hpp"

#include "platform/interruption.hpp"
#include "platform/process.hpp"
#include "platform/search_path.hpp"
#include "platform/wide_text.hpp"
#include "platform/write_all.hpp"

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace flash {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int START_FAILED = 2;
// How long output may still come once the child has ended; past it, a pipe
// kept open by a process the child started no longer holds the run up.
constexpr auto AFTER_EXIT = std::chrono::milliseconds(200);
// Each wait for output or for the end is this long at most, so the end of
// the child is noticed while its output still flows.
constexpr auto STEP = std::chrono::milliseconds(50);
// What the system leaves of a process that Ctrl-C, Ctrl-Break or a closing
// console ended: its signal, as on POSIX.
constexpr unsigned long ENDED_BY_CONSOLE = 0xC000013AUL;
// How long an interrupted child has to end of itself before it is ended
// with its job: the Ctrl-Break passed on to its group may never come (wine
// delivers none), and a child that ignores it must not hold the stop up.
constexpr auto INTERRUPTED_GRACE = std::chrono::seconds(2);

// Ends `process` once the run has been interrupted for longer than the
// grace; `deadline` keeps when that is, from the first call that saw it.
void end_if_interrupted_too_long(Process& process, std::optional<Clock::time_point>& deadline) {
    if (pending_interruption() == 0) return;
    const auto now = Clock::now();
    if (!deadline) {
        deadline = now + INTERRUPTED_GRACE;
    } else if (now >= *deadline) {
        process.end();
        deadline = Clock::time_point::max();  // ended once is enough
    }
}

// Process reports why a start failed in words of its own; the error
// numbers here are POSIX's, which spawn_error_text reads.
int error_number(const std::string& start_error) {
    if (start_error == "no such file") return ENOENT;
    if (start_error == "permission denied") return EACCES;
    if (start_error == "not an executable for this system") return ENOEXEC;
    if (start_error == "not enough memory") return ENOMEM;
    return EIO;
}

// The inherited environment with PYTHONUNBUFFERED=1 (a Python esptool then
// writes both streams as it goes, so its lines keep their order through a
// pipe), then the caller's own "NAME=value" entries over it.
std::vector<std::pair<std::string, std::string>> child_environment(const std::vector<std::string>& own) {
    std::vector<std::pair<std::string, std::string>> entries{{"PYTHONUNBUFFERED", "1"}};
    for (const std::string& entry : own) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        entries.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return entries;
}

int exit_status_of(int code) {
    return static_cast<unsigned long>(static_cast<unsigned int>(code)) == ENDED_BY_CONSOLE ? -SIGINT : code;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& executable, const std::vector<std::string>& args, Options options)
    : options_(std::move(options)) {
    std::string program = executable;
    if (options_.use_search_path) {
        const std::filesystem::path found = find_on_search_path(executable);
        if (found.empty()) {
            spawn_error_ = ENOENT;
            return;
        }
        program = utf8_from_wide(found.wstring());
    }
    Process::Options process_options;
    process_options.output = options_.keep_output      ? Process::Output::read
                             : options_.discard_output ? Process::Output::discard
                                                       : Process::Output::ours;
    // The child is told the handle's value itself; the descriptor stays ours.
    if (options_.descriptor_3 >= 0) process_options.status = _get_osfhandle(options_.descriptor_3);
    process_options.environment = child_environment(options_.environment);
    process_options.input = options_.input;
    auto process = std::make_shared<Process>(program, args, process_options);
    if (!process->started()) {
        spawn_error_ = error_number(process->start_error());
        return;
    }
    process_ = std::move(process);
    pid_ = static_cast<pid_t>(process_->id());
    add_running_child(pid_);
    // An interruption that came while it started reaches it all the same.
    if (pending_interruption() != 0) process_->interrupt();
}

ChildProcess::~ChildProcess() {
    if (started() && !reaped_) {
        process_->end();
        reap_now();
    }
}

void ChildProcess::reap_now() {
    remove_running_child(pid_);
    // Ended with its job: the wait is short, and Process waits again as it goes.
    process_->wait(Clock::now() + std::chrono::seconds(10));
    reaped_ = true;
}

int ChildProcess::finish(OutputTail& tail, bool& waited) {
    waited = false;
    if (!started()) return START_FAILED;
    std::optional<Clock::time_point> interrupted_until;
    if (options_.keep_output) {
        bool pass_on = options_.pass_on;
        std::optional<Clock::time_point> give_up;
        while (!process_->output_ended()) {
            const auto now = Clock::now();
            if (give_up && now >= *give_up) break;
            const auto chunk = process_->next_output(give_up ? std::min(*give_up, now + STEP) : now + STEP);
            if (chunk) {
                const std::string_view bytes = chunk->bytes;
                tail.append(chunk->from_error ? OutputTail::Stream::err : OutputTail::Stream::out, bytes);
                if (pass_on && options_.on_output) options_.on_output(bytes);
                // This program's own output may be closed or never read; the
                // run goes on either way, and what it refuses is dropped.
                // Once an interruption has come, nothing waits for a reader.
                if (pass_on && !(options_.on_output && options_.on_output_writes) &&
                    !write_all_while(chunk->from_error ? 2 : 1, bytes, [] { return pending_interruption() == 0; })) {
                    const int error = errno;
                    if (pending_interruption() != 0) {
                        pass_on = false;
                    } else if (error != EPIPE && options_.on_output_lost) {
                        options_.on_output_lost(error);
                    }
                }
            }
            if (!give_up && process_->wait(Clock::now())) give_up = Clock::now() + AFTER_EXIT;
            end_if_interrupted_too_long(*process_, interrupted_until);
        }
    }
    std::optional<int> code;
    while (!(code = process_->wait(Clock::now() + STEP))) {
        end_if_interrupted_too_long(*process_, interrupted_until);
    }
    remove_running_child(pid_);
    reaped_ = true;
    waited = true;
    return exit_status_of(*code);
}

}  // namespace flash
