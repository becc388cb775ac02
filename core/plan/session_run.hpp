#pragma once

#include "device/firmware_image.hpp"
#include "esptool/commands.hpp"
#include "plan/config.hpp"
#include "plan/ports.hpp"

#include <functional>
#include <string>

namespace flash {

// The production line's plan for a found device: the same checks before the
// first erase as flash_found_device, then one esptool session that writes
// otadata blank (as an erase leaves it) and the image into both slots, after
// a full erase when the configuration asks for one, with esptool checking
// each region's hash. It succeeds only when esptool confirmed all three;
// with the start check the session leaves the chip waiting and the watch
// follows. Raises the fatal stop like the console's plan.
// Per-device data, one more region of the same session: its name, and what
// makes it once the device's layout is read and every check has passed
// (before anything is erased or written). `make` ends the run by the fatal
// stop itself when the controller cannot take it.
struct DeviceRegion {
    std::string name;
    std::function<WriteRegion(const FoundDevice&)> make;
};

void flash_found_device_in_one_session(const FlashConfig& cfg, const std::string& fw_path, const FirmwareImage& image,
                                       const FoundDevice& device, const DeviceRegion* device_region = nullptr);

}  // namespace flash
