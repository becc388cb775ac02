#pragma once

#include "device/device_info.hpp"
#include "device/firmware_image.hpp"
#include "device/security_state.hpp"
#include "esptool/output_tail.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace flash {

// What a run came to know of its device and image, for the record of it.
struct RunFacts {
    std::chrono::system_clock::time_point started{};
    std::optional<std::string> port;  // once a device answered there
    DeviceInfo device;
    std::string image_path;
    std::optional<FirmwareImage> image;
    // The start check's verdict: "started", "did not start", "another
    // firmware" or "unconfirmed"; empty when it did not run.
    std::string start_verdict;
    // The security state, once read.
    std::optional<SecurityState> security;
};

// What one run has asked of esptool: the attempts whose output was kept,
// in order, and how far the device has come. The runner writes it; the
// outcome reads it. Probes are read-only and leave the device as it was.
class RunRecord {
public:
    RunRecord();

    // `only_reads`: a probe, which leaves the device as it was.
    void command_started(bool only_reads);
    void command_ended(int status);
    void add_attempt(const EsptoolAttempt& attempt);
    // What the controller printed after its reset, for explaining its start.
    void note_start_log(std::vector<std::string> lines);
    std::vector<std::string> start_log() const;

    // The plan's device and image, once the device answered; the start's verdict.
    void note_device(const std::string& port, const DeviceInfo& device, const std::string& image_path,
                     const FirmwareImage& image);
    void note_start_verdict(std::string verdict);
    void note_security(const SecurityState& state);
    RunFacts facts() const;

    std::vector<EsptoolAttempt> attempts() const;
    // How many attempts it keeps; forget_attempts_from drops those from
    // `index` on: what the plan ran again at once, no failure of the step.
    std::size_t attempt_count() const;
    void forget_attempts_from(std::size_t index);
    // A command other than a probe has started.
    bool device_step_started() const;
    // Both slots are written and their bytes confirmed (before the start check).
    void note_slots_verified();
    bool slots_verified() const;
    // The last command other than a probe ended with a status other than 0.
    bool last_device_command_failed() const;

private:
    mutable std::mutex mutex_;
    std::vector<EsptoolAttempt> attempts_;
    std::vector<std::string> start_log_;
    RunFacts facts_;
    bool device_step_started_ = false;
    bool slots_verified_ = false;
    bool current_is_device_step_ = false;
    bool last_device_command_failed_ = false;
};

}  // namespace flash
