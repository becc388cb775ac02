#pragma once

#include "line_options.hpp"

#include "device/firmware_image.hpp"
#include "plan/run_outcome.hpp"
#include "plan/set_check.hpp"

#include <optional>
#include <string>

namespace flash_line {

// The image a station flashes, found as the console program finds it and
// checked once with every check it makes before device work (esptool's
// presence included). `checked` is done, or says why it was refused.
// A build folder, a flasher_args.json or a merged image is the product's
// whole flash set, written in place of the app update; `image` is then its app.
struct StationImage {
    flash::RunOutcome checked;
    std::string fw_path;
    std::optional<flash::FirmwareImage> image;
    std::optional<flash::CheckedSet> set;
};
StationImage check_station_image(const LineOptions& options);

}  // namespace flash_line
