#pragma once

namespace flash {

// The console program: one run, its outcome as the exit status.
int run_console(int argc, char** argv);

}  // namespace flash
