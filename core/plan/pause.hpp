#pragma once

#include <chrono>

namespace flash {

class Run;

// Sleeps the run's thread between retries, as the run's environment pauses;
// an interruption cuts it short and raises RunInterrupted.
void pause_for(const Run& run, std::chrono::milliseconds duration);

}  // namespace flash
