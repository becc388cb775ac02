#pragma once

#include <optional>
#include <string>
#include <utility>

namespace flash_line {

// What a device job tells the station, one line each on its status pipe:
//   mac {MAC}                    the device answered the probe
//   step {step} {baud}           a command starts (probing, erasing, app0, app1, verifying)
//   progress {percent}           esptool's figure for the write, as it wrote it
//   log-incomplete {why}         the log could not be written whole
//   not-recorded {why}           the run's row could not go into the record
//   start {verdict}              the start check's verdict (started, unconfirmed, ...)
//   started {project} {version}  the app it was seen to start
//   serial new {serial}          the values row the controller holds now, newly taken
//   serial again {serial}        ... the one it had before
//   none                         nothing answered the probe
//   end ok | end failed {cause} | end refused {cause}
//   end interrupted written | end interrupted unwritten
//   end interrupted verified     (during the start check, both slots verified)
struct JobEvent {
    // refused: failed before anything was written, the tool having turned the controller down.
    enum class Kind { mac, step, progress, log_incomplete, not_recorded, start_verdict, serial, none, flashed, failed,
                      refused, interrupted, started_app };

    JobEvent(Kind kind_ = Kind::none, std::string text_ = {}, std::string baud_ = {}, bool device_written_ = false)
        : kind(kind_), text(std::move(text_)), baud(std::move(baud_)), device_written(device_written_) {}

    Kind kind = Kind::none;
    std::string text;   // the MAC, the serial, the step, the percentage, the reason or the cause
    std::string baud;   // for `step`
    bool device_written = false;  // for `interrupted`
    bool device_verified = false;  // for `interrupted`: only the start check was left
    bool again = false;            // for `serial`: the row the controller had before

    bool operator==(const JobEvent&) const = default;
};

// The event's line, without its line break; line breaks inside become blanks.
std::string encode(const JobEvent& event);
// The event a line holds; none for a line that is no event.
std::optional<JobEvent> decode(const std::string& line);

}  // namespace flash_line
