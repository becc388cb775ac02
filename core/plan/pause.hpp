#pragma once

#include <chrono>
#include <functional>

namespace flash {

// Sleeps the run's thread between retries; an interruption cuts it short
// and raises RunInterrupted.
void pause_for(std::chrono::milliseconds duration);

namespace testing {
using Pauser = std::function<void(std::chrono::milliseconds)>;
// Replaces the sleep; an empty function restores it.
void override_pause(Pauser pauser);
}  // namespace testing

}  // namespace flash
