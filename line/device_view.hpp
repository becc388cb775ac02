#pragma once

#include <chrono>
#include <string>

namespace flash_line {

// What the station knows of one device's run.
struct DeviceView {
    enum class State { waiting, probing, running, flashed, failed, interrupted, no_device };
    std::string port;
    std::string mac;
    std::string serial;         // the values row the controller holds, by its key column
    bool serial_again = false;  // the row it had before
    State state = State::waiting;
    std::string step;  // probing, erasing, app0, app1, verifying
    std::string baud;
    std::string percent;  // esptool's figure, as it wrote it
    std::chrono::steady_clock::time_point started{};
    std::chrono::steady_clock::time_point ended{};
    std::string cause;
    std::string log;
    bool log_written = false;     // the run got as far as making its log
    std::string log_incomplete;   // why its log lacks lines, if it does
    std::string not_recorded;     // why its row is not in the record, if it is not
    std::string start_verdict;    // the start check's, when it ran: started, unconfirmed, ...
    std::string started_app;      // what it was seen to start: "{project} {version}"
    bool device_written = false;  // a command other than the probe had started
    // Flashed and verified, then interrupted during the start check.
    bool start_interrupted = false;
    // Failed before anything was written: the tool turned the controller down.
    bool refused = false;

    bool finished() const {
        return state == State::flashed || state == State::failed || state == State::interrupted ||
               state == State::no_device;
    }
};

}  // namespace flash_line
