#pragma once

#include "config.hpp"

#include <optional>
#include <string>

namespace flash {

// The image to flash: the override when one is given (absolute, folded), or
// the configured name beside the tool, then in the resource folder.
// Ends the run when none exists.
std::string resolve_firmware_path(const FlashConfig& cfg,
                                  const std::optional<std::string>& firmware_override);

// Refuses, before any device work, what would be written and then fail or
// never boot: no regular file, an empty one, one that overlaps app1, or one
// that is not an ESP application image.
void check_firmware_image(const std::string& fw_path);

// Absolute and lexically folded, without following links or a trailing separator.
std::string folded_absolute(const std::string& path);

}  // namespace flash
