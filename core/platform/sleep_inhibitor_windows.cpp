#include "platform/sleep_inhibitor.hpp"

#include <windows.h>

namespace flash {

// The thread's execution state: the system stays awake (the display may
// sleep) until the state that was in force before comes back.
SleepInhibitor::SleepInhibitor() {
    const EXECUTION_STATE previous = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    held_ = previous != 0;
    handle_ = static_cast<std::int64_t>(previous);
}

SleepInhibitor::~SleepInhibitor() {
    if (held_) SetThreadExecutionState(ES_CONTINUOUS | static_cast<EXECUTION_STATE>(handle_));
}

}  // namespace flash
