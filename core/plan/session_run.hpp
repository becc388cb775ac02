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
    std::function<WriteRegion(Run&, const FoundDevice&)> make;
};

// A provisioning: the product's whole flash set in place of the app
// update's three regions. `prepare` writes the run's first lines and makes
// every check before anything is erased or written (the device's table
// becomes the set's); then `regions` are written in one session with the
// set's flash settings, after esptool's erase of the whole flash where the
// configuration asks for it. `fw_path` and `image` are then the set's app.
struct SessionSet {
    std::function<void(Run&, FoundDevice&)> prepare;
    std::vector<WriteRegion> regions;  // in address order; the device data's goes in by its address
    std::string flash_mode, flash_freq, flash_size;
    std::uint32_t app0_offset = APP0_REGION.address;
    std::string source;  // the set's own file, for the record
};

void flash_found_device_in_one_session(Run& run, const FlashConfig& cfg, const std::string& fw_path, const FirmwareImage& image,
                                       const FoundDevice& device, const DeviceRegion* device_region = nullptr,
                                       const SessionSet* set = nullptr);

}  // namespace flash
