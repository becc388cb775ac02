#pragma once

#include "plan/run.hpp"

namespace flash_line {

// The production-line program: dorvane-flash-line [--once] [--jobs N]
// [--log-dir DIR] [IMAGE], or, internally, one device's job.
int run_line(int argc, char** argv, const flash::RunEnvironment& environment = {});

}  // namespace flash_line
