#pragma once

#include "esptool/commands.hpp"
#include "esptool/output_facts.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flash {

// The last lines esptool wrote during one run, as a terminal would show
// them: escape sequences (colours, cursor moves) removed, and of a line that
// carriage returns rewrote (a progress display) only its last state. Both
// streams go into one tail in the order they arrived; a line is complete at
// its line break. A listener, when given, hears every line as it completes,
// those the tail drops later included.
class OutputTail {
public:
    using LineListener = std::function<void(std::string_view)>;
    OutputTail() = default;
    explicit OutputTail(LineListener on_line) : on_line_(std::move(on_line)) {}

    static constexpr std::size_t MAX_LINES = 100;
    // All that is kept of one run, unfinished lines included.
    static constexpr std::size_t MAX_BYTES = 64 * 1024;
    // Of a longer line (a progress display that never ends) only the end.
    static constexpr std::size_t MAX_LINE_BYTES = 8 * 1024;

    enum class Stream { out, err };
    void append(Stream stream, std::string_view bytes);
    // The kept lines, those not yet ended by a line break last.
    std::vector<std::string> lines() const;
    // The lines not yet ended by a line break (one a stream at most).
    std::vector<std::string> unfinished() const;

private:
    void complete(std::string line);

    LineListener on_line_;
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;
    std::string partial_[2];
};

// Text as a terminal shows it: escape sequences removed, and of what carriage
// returns overwrote only the part after the last one.
std::string visible_text(std::string_view raw);

// One esptool run as the program saw it, for explaining a failure.
struct EsptoolAttempt {
    std::vector<std::string> args;  // without the executable
    int status = 0;
    bool started = true;             // false: esptool could not be started
    std::vector<std::string> lines;  // the kept tail of what it wrote
    OutputFacts facts{};             // read from every line it wrote
    bool rate_refused = false;       // not started: the rate is no baud rate
    int spawn_error = 0;             // not started: posix_spawn's error number
    bool wait_failed = false;        // started, but its status could not be collected
    // What the plan meant by it; none for an argument list given as such.
    std::optional<EsptoolCommand> command{};

    std::string port() const { return command ? command->port : std::string(); }
    std::string baud() const { return command ? command->baud : std::string(); }
};

}  // namespace flash
