#pragma once

#include "plan/config.hpp"
#include "device/firmware_image.hpp"
#include "plan/ports.hpp"

#include <optional>
#include <string>
#include <vector>

namespace flash {

// One run from the run's configuration to a verified device. `command_line` holds the
// program's arguments after its name; its first serves as the image path
// when no override is passed. Returns once both slots verify; a failed step
// raises FatalStop, any other error passes through unchanged.
void main(Run& run, const std::optional<std::string>& firmware_override = std::nullopt,
          const std::vector<std::string>& command_line = {});

// The fixed plan for a completed configuration.
void flash(Run& run, const FlashConfig& cfg, const std::optional<std::string>& firmware_override);

// The plan once the image is checked and the device found: the target,
// image and mode lines, the device checks, the erases, both writes and both
// verifies, all on that one port.
void flash_found_device(Run& run, const FlashConfig& cfg, const std::string& fw_path, const FirmwareImage& image,
                        const FoundDevice& device);

}  // namespace flash
