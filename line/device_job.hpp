#pragma once

#include "line_options.hpp"

#include <optional>
#include <string>

namespace flash_line {

// One device's run, in a process of its own: probes `port`; when an ESP
// device answers, runs the line's plan on it (the console's checks, one
// esptool session), writing its lines and esptool's output to `log_path`,
// adds its row to the record at `record_path`, and tells the station what
// it does on `status_fd`, one line an event (job_protocol.hpp).
// Exit status 0 when flashed and verified, 1 when it failed, 3 when no
// device answered, 5 when another program held the port; an interruption
// ends it by its signal.
// With `boot_check`, the plan checks the layout before the first erase and
// the start after the last verify.
// With `device_data`, the controller's own NVS image is one more region of
// the session, from the next values row no run has taken. Its row names
// `station` (empty: this machine's name).
// With `chain` (and unless version.json says "chain": false), each esptool
// session takes over the loader the one before it left waiting.
int run_device_job(const std::string& port, const std::string& log_path, const std::string& fw_path, int status_fd,
                   bool boot_check, const std::string& record_path,
                   const std::optional<DeviceDataOptions>& device_data = std::nullopt, const std::string& station = {},
                   bool chain = true, const flash::RunEnvironment& environment = {});

// The internal option that makes the program run one device's job.
inline constexpr const char* DEVICE_RUN_OPTION = "--device-run";
// Its fifth argument: "boot-check" or "no-boot-check", NO_CHAIN_SUFFIX after
// it for sessions that each reset the controller; the record's path follows.
inline constexpr const char* BOOT_CHECK_WORD = "boot-check";
inline constexpr const char* NO_BOOT_CHECK_WORD = "no-boot-check";
inline constexpr const char* NO_CHAIN_SUFFIX = ",no-chain";
inline constexpr int NO_DEVICE_STATUS = 3;
// esptool found the port locked by another program: nothing was probed.
inline constexpr int PORT_HELD_STATUS = 5;
// Refused because every values row is taken: the station starts no more runs.
inline constexpr int VALUES_USED_UP_STATUS = 4;
// The last device-data argument: a controller whose MAC holds a row gets a new one, or that one again.
inline constexpr const char* NEW_VALUES_WORD = "new-values";
inline constexpr const char* SAME_VALUES_WORD = "same-values";
// An empty device-data argument, passed as this.
inline constexpr const char* NO_VALUE_WORD = "-";

}  // namespace flash_line
