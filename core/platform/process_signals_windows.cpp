#include "platform/process_signals.hpp"

namespace flash {

// Windows has no ignored signals to inherit: a process started with Ctrl-C
// ignored (a new process group) simply never hears it, and its children
// start with the console's own defaults.
void prepare_process_signals() {}

bool ignored_at_start(int) { return false; }

void ignore_broken_pipe_signal() {}

}  // namespace flash
