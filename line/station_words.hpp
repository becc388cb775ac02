#pragma once

#include "device_view.hpp"

#include <string>
#include <vector>

namespace flash_line {

// The line a finished run ends with, from its port (and the controller's
// MAC and serial, for its label) to how it ended and where its log is.
std::string outcome_words(const DeviceView& view);

// The station's last words: the counts, then a line for every run that did
// not simply flash, and its status (0: at least one controller, and every
// one flashed and verified).
struct StationSummary {
    std::string text;
    int status = 0;
};
// `nothing_found_said`: a run that ends with nothing found says so before
// the counts; `any_port_listed` says which of the two it was.
StationSummary station_summary(const std::vector<DeviceView>& views, bool nothing_found_said, bool any_port_listed);

}  // namespace flash_line
