#pragma once

#include <cstdint>

namespace flash {

// Asks the system not to sleep for its lifetime: a laptop that sleeps in the
// middle of a write leaves a half-written controller. On Linux a logind
// inhibitor lock ("sleep:idle", blocking) on the system bus, on macOS a
// power assertion against idle sleep. No bus, no logind or a refusal: it
// holds nothing, and the run goes on as before, without a word.
class SleepInhibitor {
public:
    SleepInhibitor();
    ~SleepInhibitor();
    SleepInhibitor(const SleepInhibitor&) = delete;
    SleepInhibitor& operator=(const SleepInhibitor&) = delete;

    bool held() const;

private:
#if defined(__APPLE__)
    std::uint32_t assertion_ = 0;
    bool held_ = false;
#else
    int lock_fd_ = -1;  // logind keeps the lock while this is open
#endif
};

}  // namespace flash
