#include "plan/pause.hpp"

#include "esptool/runner.hpp"
#include "platform/interruption.hpp"

namespace flash {

namespace {
testing::Pauser& pause_override() {
    static testing::Pauser pauser;
    return pauser;
}
}  // namespace

void pause_for(std::chrono::milliseconds duration) {
    // A pause only ever comes before a retry: nobody would see it.
    stop_if_output_closed();
    if (const auto& pauser = pause_override()) return pauser(duration);
    sleep_unless_interrupted(duration);
    stop_if_interrupted();
}

namespace testing {
void override_pause(Pauser pauser) { pause_override() = std::move(pauser); }
}  // namespace testing

}  // namespace flash
