#include "platform/sleep_inhibitor.hpp"

// A build without a way to keep the machine awake (a static console
// program: there is no static libsystemd).
namespace flash {

SleepInhibitor::SleepInhibitor() = default;
SleepInhibitor::~SleepInhibitor() = default;

}  // namespace flash
