#pragma once

#include "line_options.hpp"

namespace flash_line {

// The production line: checks the image once, then probes the ports and
// runs one device job (a process of its own) per controller found, at most
// `jobs` at once. Station mode lists the ports every 500 ms and flashes
// each controller once per plugging in, until a signal; --once flashes
// those present at the start and ends. Ends with a summary.
int run_station(const LineOptions& options);

}  // namespace flash_line
