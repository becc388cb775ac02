#pragma once

#include "line_options.hpp"
#include "station_front_end.hpp"

#include <memory>
#include <string>

namespace flash_line {

// How a station ended: the summary's status (0: at least one controller and
// every one flashed and verified) and the signal that ended it, or 0.
struct StationResult {
    int status = 0;
    int signal = 0;
};

// The production line's engine, below every front end: lists the ports
// every 500 ms (once with `once`), runs one device job (a process of its
// own) per controller found, at most `jobs` at once, reads their events and
// tells `front_end` what happens; ends with the summary. A signal, or
// stop(), interrupts every run in progress and starts no other.
class StationEngine {
public:
    StationEngine(const LineOptions& options, std::string fw_path, StationFrontEnd& front_end);
    ~StationEngine();
    StationEngine(const StationEngine&) = delete;
    StationEngine& operator=(const StationEngine&) = delete;

    StationResult run();
    // From any thread: the station ends as by Ctrl-C.
    void stop();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace flash_line
