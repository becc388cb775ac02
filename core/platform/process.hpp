#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace flash {

// One child process, started with only its three standard streams (and a
// status stream when asked), and with every process it starts in turn: none
// of them outlives the object, nor the program when it dies.
class Process {
public:
    enum class Output {
        ours,     // the child writes to our own standard output and error
        read,     // read through pipes, as it comes (next_output)
        discard,  // the null device
    };

    // A system handle or descriptor, as an integer: the status stream a
    // line job writes to. On Windows the child is told its value.
    using NativeHandle = std::intptr_t;
    static constexpr NativeHandle NO_HANDLE = -1;

    struct Options {
        Output output = Output::ours;
        NativeHandle status = NO_HANDLE;
        // Set for the child on top of our environment (names compared as
        // the system compares them).
        std::vector<std::pair<std::string, std::string>> environment{};
        // What the child reads on its standard input before its end, in
        // place of the null device.
        std::string input{};
    };

    // What a child wrote: a piece of its standard output or error.
    struct Chunk {
        bool from_error = false;
        std::string bytes;
    };

    // Starts `program` (a path, UTF-8) with `arguments` after it. Check started().
    Process(const std::string& program, const std::vector<std::string>& arguments, const Options& options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const;
    // Why it did not start, in a few words ("no such file", ...).
    const std::string& start_error() const;
    std::uint32_t id() const;

    // The next piece of output (Output::read), waiting until `deadline` at
    // most. Empty at the deadline, and once both streams have ended
    // (output_ended()).
    std::optional<Chunk> next_output(std::chrono::steady_clock::time_point deadline);
    bool output_ended() const;

    // Its exit status once it has ended, waiting until `deadline` at most;
    // empty while it still runs.
    std::optional<int> wait(std::chrono::steady_clock::time_point deadline);

    // Passes an interruption on to it, as the terminal would.
    void interrupt();

    // Ends it and every process it started, at once.
    void end();

    // The index of one of `processes` that has ended (or never started),
    // waiting until `deadline` at most; empty at the deadline. An ended one
    // stays ended: take it out before waiting again. Any number of them: where the system waits for a limited number at
    // once (64 on Windows), they are waited for in groups, in turn.
    static std::optional<std::size_t> wait_any(const std::vector<Process*>& processes,
                                               std::chrono::steady_clock::time_point deadline);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace flash
