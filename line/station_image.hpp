#pragma once

#include "line_options.hpp"

#include "device/firmware_image.hpp"
#include "plan/run_outcome.hpp"

#include <optional>
#include <string>

namespace flash_line {

// The image a station flashes, found as the console program finds it and
// checked once with every check it makes before device work (esptool's
// presence included). `checked` is done, or says why it was refused.
struct StationImage {
    flash::RunOutcome checked;
    std::string fw_path;
    std::optional<flash::FirmwareImage> image;
};
StationImage check_station_image(const LineOptions& options);

}  // namespace flash_line
