#pragma once

#include "line_options.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace flash_line {

// What the station asks of one device job, handed over whole as one JSON
// line on the job's standard input.
struct JobRequest {
    std::string port;
    std::string image;   // the firmware, or a flash set
    std::string log;     // written once the device has answered
    std::string record;  // the local record its row goes to
    bool boot_check = true;  // the layout before the first erase, the start after the last verify
    bool chain = true;       // each esptool session takes over the loader the one before left waiting
    // The controller's own NVS image as one more region of its session.
    std::optional<DeviceDataOptions> device_data;
    // With shared values: where a controller flashed at another station
    // finds its row. It may hold a password, so it never goes on a command
    // line, which other users can read.
    std::optional<std::string> central;
    std::string station;  // the name its row goes by; empty: this machine's
    // Windows: the value of the status stream's handle the job inherits;
    // -1 (and not in the line) where the stream is its descriptor 3.
    std::int64_t status_handle = -1;

    bool operator==(const JobRequest&) const = default;
};

// The request as one JSON line, without its line break.
std::string job_request_line(const JobRequest& request);

// The request a line holds, or why it holds none.
struct ReadJobRequest {
    std::optional<JobRequest> request;
    std::string error;
};
ReadJobRequest read_job_request(const std::string& line);

// The request on `fd` (its whole input, up to its end), within `deadline`.
ReadJobRequest receive_job_request(int fd, std::chrono::milliseconds deadline);

}  // namespace flash_line
