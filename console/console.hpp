#pragma once

#include "plan/run.hpp"

namespace flash {

// The console program: one run, its outcome as the exit status. The
// environment is the machine's unless a test brings its own.
int run_console(int argc, char** argv, RunEnvironment environment = {});

}  // namespace flash
