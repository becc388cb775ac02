#pragma once

#include "device/firmware_image.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flash {

// What a successful probe said about the device; a line esptool did not
// print (another utility, another wording) leaves its field empty.
struct DeviceInfo {
    std::optional<std::string> chip;  // "ESP32", as after "Connected to"
    std::optional<unsigned> revision_major, revision_minor;
    std::optional<unsigned> flash_mb;
    std::optional<std::string> mac;
    std::optional<std::string> esptool_version;  // "v5.3.1", from esptool's first line
    // The chip answered in Secure Download Mode (where flash-id itself fails).
    bool secure_download_mode = false;

    bool operator==(const DeviceInfo&) const = default;
};

DeviceInfo parse_probe_output(const std::vector<std::string>& lines);
// The same for one line more, for output read as it comes.
void read_probe_line(std::string_view line, DeviceInfo& info);

// Ends the run, before anything is written, when the device cannot run the
// image: another chip, a revision outside the image's range, or a flash too
// small for the second slot. A check whose fact is unknown is skipped.
void check_device(const FirmwareImage& image, const DeviceInfo& device, const std::string& port);

}  // namespace flash
