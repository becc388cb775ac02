#include "platform/console_window.hpp"

namespace flash {

// A terminal outlives the programs it starts.
void hold_own_console_window() {}

}  // namespace flash
