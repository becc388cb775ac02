#pragma once

#include "config.hpp"

#include <optional>
#include <string>
#include <vector>

namespace flash {

// One run from configuration to a verified device. `command_line` holds the
// program's arguments after its name; its first serves as the image path
// when no override is passed. Returns once both slots verify; a failed step
// raises FatalStop, any other error passes through unchanged.
void main(const std::optional<std::string>& firmware_override = std::nullopt,
          const std::vector<std::string>& command_line = {});

// Gives a configuration without `baud_try` the list derived from `baud`.
void complete_baud_list(FlashConfig& cfg);

// The fixed plan for a completed configuration.
void flash(const FlashConfig& cfg, const std::optional<std::string>& firmware_override);

}  // namespace flash
