#include "platform/interruption.hpp"

#include "platform/write_all.hpp"

#include <chrono>
#include <string>

#include <unistd.h>

namespace flash {

namespace {

// How long the interruption message may take to get out; a standard error
// nobody reads must not keep the program from ending by its signal.
constexpr auto MESSAGE_DEADLINE = std::chrono::milliseconds(500);

}  // namespace

std::string_view interruption_message(bool device_written, bool device_verified) {
    if (device_verified) return "Interrupted: both slots are written and verified, but its start was not confirmed.";
    return device_written ? "Interrupted: the device may be partly written. Flash it again before use."
                          : "Interrupted before anything was written to the device.";
}

void end_by_interruption(int signal, bool device_written, bool device_verified) {
    // Nowhere left to report a failure to write this.
    write_all_until(STDERR_FILENO,
                    "\n❌ " + std::string(interruption_message(device_written, device_verified)) + "\n\n",
                    std::chrono::steady_clock::now() + MESSAGE_DEADLINE);
    end_by_signal(signal);
}

}  // namespace flash
