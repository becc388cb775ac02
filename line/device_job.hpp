#pragma once

#include "job_request.hpp"
#include "plan/run.hpp"

#include <chrono>

namespace flash_line {

// One device's run, in a process of its own: probes the request's port;
// when an ESP device answers, runs the line's plan on it (the console's
// checks, one esptool session), writing its lines and esptool's output to
// its log, adds its row to its record, and tells the station what it does
// on `status_fd`, one line an event (job_protocol.hpp).
// Exit status 0 when flashed and verified, 1 when it failed, 3 when no
// device answered, 5 when another program held the port; an interruption
// ends it by its signal.
// With `boot_check`, the plan checks the layout before the first erase and
// the start after the last verify.
// With `device_data`, the controller's own NVS image is one more region of
// the session, from the next values row no run has taken.
// With `chain` (and unless version.json says "chain": false), each esptool
// session takes over the loader the one before it left waiting.
int run_device_job(const JobRequest& request, int status_fd, const flash::RunEnvironment& environment = {});

// The internal option that makes the program run one device's job: its
// request comes on its standard input (job_request.hpp), its events go to
// its descriptor JOB_STATUS_FD.
inline constexpr const char* DEVICE_RUN_OPTION = "--device-run";
inline constexpr int JOB_STATUS_FD = 3;
// How long a job waits for its request, written before it started.
inline constexpr std::chrono::seconds JOB_REQUEST_WAIT{10};
inline constexpr int NO_DEVICE_STATUS = 3;
// esptool found the port locked by another program: nothing was probed.
inline constexpr int PORT_HELD_STATUS = 5;
// Refused because every values row is taken: the station starts no more runs.
inline constexpr int VALUES_USED_UP_STATUS = 4;

}  // namespace flash_line
