#include "plan/pause.hpp"

#include "esptool/runner.hpp"
#include "plan/run.hpp"
#include "platform/interruption.hpp"

namespace flash {

void pause_for(const Run& run, std::chrono::milliseconds duration) {
    // A pause only ever comes before a retry: nobody would see it.
    stop_if_output_closed(run);
    if (const auto& pauser = run.environment().pause) return pauser(duration);
    sleep_unless_interrupted(duration);
    stop_if_interrupted();
}

}  // namespace flash
