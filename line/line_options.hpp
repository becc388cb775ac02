#pragma once

#include <optional>
#include <string>
#include <vector>

namespace flash_line {

struct LineOptions {
    bool once = false;
    int jobs = 8;
    std::string log_dir = "dorvane-flash-logs";
    bool boot_check = true;  // the layout before the first erase, the start after the last verify
    std::optional<std::string> image;
};

// The options, or the usage error's message; `help` or `version` when
// --help or --version was asked. Long options also take "--jobs=4".
struct ParsedOptions {
    std::optional<LineOptions> options;
    std::string error;
    bool help = false;
    bool version = false;
};

ParsedOptions parse_line_options(const std::vector<std::string>& arguments);

extern const char* const LINE_USAGE;
extern const char* const LINE_VERSION;

}  // namespace flash_line
