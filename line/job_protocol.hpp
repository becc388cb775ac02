#pragma once

#include <optional>
#include <string>
#include <utility>

namespace flash_line {

// How a device job ended, told once, last.
struct JobOutcome {
    // refused: failed before anything was written, the tool having turned the controller down.
    // port_held: another program held the port; nothing was probed.
    enum class Verdict { flashed, failed, refused, interrupted, no_device, port_held };

    Verdict verdict = Verdict::failed;
    std::string cause;             // failed, refused: why, in one line
    bool device_written = false;   // interrupted: a command other than the probe had started
    bool device_verified = false;  // interrupted: both slots verified, only the start check was left
    bool values_used_up = false;   // refused because every values row is taken
    std::string serial;            // the values row the controller holds now, by its key column
    bool serial_again = false;     // ... the one it had before
    std::string not_recorded;      // why the run's row is not in the record
    std::string start_verdict;     // the start check's verdict (started, unconfirmed, ...)
    std::string started_app;       // the app it was seen to start: "{project} {version}"
    std::string log_incomplete;    // why the log could not be written whole

    bool operator==(const JobOutcome&) const = default;
};

// What a device job tells the station, one line each on its status pipe:
//   mac {MAC}                    the device answered the probe
//   step {step} {baud}           a command starts (probing, erasing, app0, app1, verifying)
//   progress {percent}           esptool's figure for the write, as it wrote it
//   end {outcome as JSON}        the last line
struct JobEvent {
    enum class Kind { mac, step, progress, ended };

    JobEvent(Kind kind_ = Kind::ended, std::string text_ = {}, std::string baud_ = {})
        : kind(kind_), text(std::move(text_)), baud(std::move(baud_)) {}
    explicit JobEvent(JobOutcome outcome_) : kind(Kind::ended), outcome(std::move(outcome_)) {}

    Kind kind = Kind::ended;
    std::string text;    // the MAC, the step or the percentage
    std::string baud;    // for `step`
    JobOutcome outcome;  // for `ended`

    bool operator==(const JobEvent&) const = default;
};

// The event's line, without its line break; line breaks inside its texts become blanks.
std::string encode(const JobEvent& event);
// The event a line holds; none for a line that is no event.
std::optional<JobEvent> decode(const std::string& line);

}  // namespace flash_line
