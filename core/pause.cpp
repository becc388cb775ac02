/*
 * Sleeps for a duration, unless a test installed a Pauser, which is called instead.
 */
#include "pause.hpp"

#include <thread>

namespace flash {

namespace {
testing::Pauser& pause_override() {
    static testing::Pauser pauser;
    return pauser;
}
}  // namespace

void pause_for(std::chrono::milliseconds duration) {
    // A Pauser that tests false falls through to the real sleep.
    if (const auto& pauser = pause_override()) return pauser(duration);
    std::this_thread::sleep_for(duration);
}

namespace testing {
void override_pause(Pauser pauser) { pause_override() = std::move(pauser); }
}  // namespace testing

}  // namespace flash
