#pragma once

#include "device/firmware_image.hpp"
#include "device/security_state.hpp"
#include "plan/ports.hpp"

#include <string>
#include <vector>

namespace flash {

// A controller the probe found in Secure Download Mode, where flash-id and
// every read fail: refused by the fatal stop, with nothing written.
void refuse_secure_download_mode(const FoundDevice& device);

// Before the first erase: reads the controller's security state
// (get-security-info; on the ESP32 its eFuse words by dump-mem), at each rate
// until one read succeeds, and refuses, by the fatal stop and with nothing
// written, a controller that could not start what this tool writes: flash
// encryption on (it writes plain images only), secure boot on with an image
// that is not signed by a key it trusts, Secure Download Mode.
SecurityState check_security_before_erase(const FoundDevice& device, const std::string& fw_path,
                                          const std::vector<std::string>& baud_list);

}  // namespace flash
