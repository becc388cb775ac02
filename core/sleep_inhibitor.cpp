/*
 * Keeps the system awake for the object's lifetime, with one implementation per platform chosen
 * when the code is compiled. On macOS the constructor makes a power assertion and the destructor
 * releases it. With sd-bus, the constructor asks logind for an inhibitor lock and keeps a
 * duplicate of the descriptor it returns; the destructor closes that duplicate. Elsewhere nothing
 * is held. held() tells which case happened, and every failure simply leaves held() false.
 */
#include "sleep_inhibitor.hpp"

#if defined(__APPLE__)
#include <IOKit/pwr_mgt/IOPMLib.h>
#elif defined(DORVANE_WITH_SD_BUS)
#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <unistd.h>
#endif

namespace flash {

namespace {

constexpr const char* WHO = "Dorvane X Flash Tool";
constexpr const char* WHY = "Writing firmware to a controller";

}  // namespace

#if defined(__APPLE__)

SleepInhibitor::SleepInhibitor() {
    const CFStringRef why = CFStringCreateWithCString(kCFAllocatorDefault, WHY, kCFStringEncodingUTF8);
    IOPMAssertionID id = 0;
    // held_ is true only when both the string and the assertion were made. id is stored even when
    // that failed, but the destructor releases nothing then.
    held_ = why != nullptr && IOPMAssertionCreateWithName(kIOPMAssertionTypePreventUserIdleSystemSleep,
                                                          kIOPMAssertionLevelOn, why, &id) == kIOReturnSuccess;
    if (why != nullptr) CFRelease(why);
    assertion_ = id;
}

SleepInhibitor::~SleepInhibitor() {
    if (held_) IOPMAssertionRelease(assertion_);
}

bool SleepInhibitor::held() const { return held_; }

#elif defined(DORVANE_WITH_SD_BUS)

namespace {

// A busy or hung logind must not hold the run up for sd-bus's default 25 s.
constexpr std::uint64_t CALL_TIMEOUT_USEC = 2'000'000;

}  // namespace

SleepInhibitor::SleepInhibitor() {
    sd_bus* bus = nullptr;
    // Without a system bus, lock_fd_ stays -1 and held() is false.
    if (sd_bus_open_system(&bus) < 0) return;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int fd = -1;
    // Each step runs only if the one before it succeeded. Any failure leaves fd at -1 and lock_fd_
    // untouched.
    if (sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "Inhibit") >= 0 &&
        sd_bus_message_append(call, "ssss", "sleep:idle", WHO, WHY, "block") >= 0 &&
        sd_bus_call(bus, call, CALL_TIMEOUT_USEC, &error, &reply) >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0) {
        // The reply owns its descriptor; ours must not reach esptool.
        lock_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
    // Runs on every path once the bus is open. Unreffing the reply closes its own descriptor, so
    // only the duplicate keeps logind's lock.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
}

SleepInhibitor::~SleepInhibitor() {
    // Closing the last descriptor is what ends logind's lock.
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool SleepInhibitor::held() const { return lock_fd_ >= 0; }

#else

SleepInhibitor::SleepInhibitor() = default;
SleepInhibitor::~SleepInhibitor() = default;
bool SleepInhibitor::held() const { return false; }

#endif

}  // namespace flash
