#pragma once

#include "device/firmware_image.hpp"
#include "plan/ports.hpp"

#include <functional>
#include <string>

namespace flash {

// Before the first erase: reads the flash below the apps (`read_flash_to`
// runs the read with the steps' rate fallback into the given file) and
// refuses, by the fatal stop, a controller whose flash could not start what
// the plan writes.
std::vector<Partition> check_layout_before_erase(const FoundDevice& device, const FirmwareImage& image,
                               const std::function<void(std::uint32_t address, std::uint32_t size,
                                                        const std::string& file)>& read_flash_to);

// After the last verify (which left the chip waiting): resets the controller
// into its app (in app0, at `app0_offset`) and watches what it prints.
// Started, or unconfirmed: says so and returns; did not start, restarts,
// another app: the fatal stop.
void check_start_after_verify(Run& run, const FoundDevice& device, const FirmwareImage& image,
                              std::uint32_t app0_offset = APP0_REGION.address);

}  // namespace flash
