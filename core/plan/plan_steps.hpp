#pragma once

#include "device/firmware_image.hpp"
#include "device/security_state.hpp"
#include "plan/config.hpp"
#include "esptool/output_tail.hpp"
#include "plan/ports.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// What every plan for a found device does alike, before its first erase and
// after its last check.
namespace flash {

// The target, image and mode lines, then `plan_line` when given, then a
// blank one.
void write_plan_lines(const Run& run, const FlashConfig& cfg, const std::string& fw_path, const std::string& plan_line = {});

// The device checks, then, where asked, the security state and its
// refusals, then, with the start check, the layout read and its refusals
// (it learns the flash's size where the device's first session did not).
// Nothing is erased or written by it. The run's record learns of the device
// and the image first. Returns the security state (all off when not read).
SecurityState check_before_erase(Run& run, const FlashConfig& cfg, const std::string& fw_path, const FirmwareImage& image,
                                 FoundDevice& device);

// esptool refused the step because secure boot or flash encryption is on
// ("Active security features detected, …"): no rate mends that.
bool refused_for_security(const EsptoolAttempt& attempt);
// The stop for such a refusal, before anything was written.
[[noreturn]] void stop_as_secured();

// The full erase: everything from the end of the partition table to the end
// of the flash, at each rate until one succeeds, so that the bootloader and
// the table the controller starts from stay. Ends the run when no rate did;
// when esptool refused it for the controller's security features, by
// `refused`, which does not return.
void erase_flash_keeping_boot(Run& run, const std::vector<std::string>& baud_list, const FoundDevice& device,
                              const std::function<void()>& refused = stop_as_secured);

// After esptool refused an erase for the controller's security features:
// their state, the one the run read before (`read`), else read now in one
// quiet session with the refusals of check_security_before_erase. Returns
// it when secure boot is on and the image signed by a key the controller
// trusts, which the secure plan writes (otadata written blank, both slots);
// stops otherwise, with nothing written.
SecurityState security_after_refusal(Run& run, const FoundDevice& device, const std::string& fw_path,
                                     const std::optional<SecurityState>& read);

// esptool reads the file by its path at every step: what it reads must be
// what was checked. Raises the fatal stop when the file changed.
void ensure_image_unchanged(const Run& run, const std::string& fw_path, const FirmwareImage& image);

// The verdict once everything is written and checked.
void write_success_lines(const Run& run);

}  // namespace flash
