#pragma once

#include "device/firmware_image.hpp"
#include "device/security_state.hpp"
#include "plan/ports.hpp"

#include <optional>
#include <string>
#include <vector>

namespace flash {

// A controller the probe found in Secure Download Mode, where flash-id and
// every read fail: refused by the fatal stop, with nothing written.
void refuse_secure_download_mode(Run& run, const FoundDevice& device);

// The line's first session, in place of the probe: finds the controller on
// `port` and reads its security state, by the read that suits the image's
// chip. None when nothing answers. With `chain`, the first of the
// controller's chained sessions, at the chain's rate; the device found
// keeps the chain for the rest.
std::optional<FoundDevice> probe_reading_security(Run& run, const std::string& port, unsigned image_chip_id,
                                                  SessionChain* chain = nullptr);

// Before the first erase: the controller's security state (the one the
// probe read, else one quiet read at the probe's rate), and, by the fatal
// stop and with nothing written, the refusal of a controller that could not
// start what this tool writes: flash encryption on (it writes plain images
// only), secure boot on with an image not signed by a key it trusts, Secure
// Download Mode.
SecurityState check_security_before_erase(Run& run, const FoundDevice& device, const std::string& fw_path);

}  // namespace flash
