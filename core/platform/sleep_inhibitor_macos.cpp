/*
 * Keeps the Mac from idling into sleep while the object lives. The constructor takes a power
 * assertion named with the reason text. The destructor releases it only when it was granted.
 */
#include "platform/sleep_inhibitor.hpp"

#include <IOKit/pwr_mgt/IOPMLib.h>

namespace flash {

SleepInhibitor::SleepInhibitor() {
    const CFStringRef why =
        CFStringCreateWithCString(kCFAllocatorDefault, "Writing firmware to a controller", kCFStringEncodingUTF8);
    IOPMAssertionID id = 0;
    held_ = why != nullptr && IOPMAssertionCreateWithName(kIOPMAssertionTypePreventUserIdleSystemSleep,
                                                          kIOPMAssertionLevelOn, why, &id) == kIOReturnSuccess;
    if (why != nullptr) CFRelease(why);
    handle_ = id;
}

SleepInhibitor::~SleepInhibitor() {
    if (held_) IOPMAssertionRelease(static_cast<IOPMAssertionID>(handle_));
}

}  // namespace flash
