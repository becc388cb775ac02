#pragma once

#include <optional>
#include <string>
#include <vector>

namespace flash_line {

struct LineOptions {
    bool once = false;
    int jobs = 8;
    std::string log_dir = "dorvane-flash-logs";
    std::optional<std::string> image;
};

// The options, or the usage error's message; `help` when --help was asked.
struct ParsedOptions {
    std::optional<LineOptions> options;
    std::string error;
    bool help = false;
};

ParsedOptions parse_line_options(const std::vector<std::string>& arguments);

extern const char* const LINE_USAGE;

}  // namespace flash_line
