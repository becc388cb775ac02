#pragma once

#include <cstdint>

namespace flash {

// Asks the system not to sleep for its lifetime: a laptop that sleeps in the
// middle of a write leaves a half-written controller. On Linux a logind
// inhibitor lock ("sleep:idle", blocking) on the system bus, on macOS a
// power assertion against idle sleep. No bus, no logind, a refusal or a bus
// that takes longer than 2 s in all: it holds nothing, and the run goes on
// as before, without a word. A signal that comes meanwhile cuts the wait
// short; the run then ends by it at its next step.
class SleepInhibitor {
public:
    SleepInhibitor();
    ~SleepInhibitor();
    SleepInhibitor(const SleepInhibitor&) = delete;
    SleepInhibitor& operator=(const SleepInhibitor&) = delete;

    bool held() const { return held_; }

private:
    // logind's lock descriptor, or macOS's assertion id.
    [[maybe_unused]] std::int64_t handle_ = -1;
    bool held_ = false;
};

}  // namespace flash
