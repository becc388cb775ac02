#pragma once

#include "plan/config.hpp"

#include <optional>
#include <string>

namespace flash {

// The image to flash: the override when one is given (absolute, folded), or
// the configured name beside the tool in `place`, then in its resource
// folder. Ends the run when none exists.
std::string resolve_firmware_path(const RunContext& place, const FlashConfig& cfg,
                                  const std::optional<std::string>& firmware_override);

// Absolute and lexically folded, without following links or a trailing separator.
std::string folded_absolute(const std::string& path);

}  // namespace flash
