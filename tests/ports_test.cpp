/*
 * Checks which serial ports count as USB-to-UART bridges: by words in the description, or by
 * "usbserial" in the device path, in any case. Some driver names count only on Windows. Also
 * checks that list_ports uses a given lister in place of the machine's own enumeration, and falls
 * back to the machine when that lister is empty.
 */
#include "plan/ports.hpp"

#include <gtest/gtest.h>

namespace flash::test {
namespace {

#ifdef _WIN32
constexpr bool ON_WINDOWS = true;
#else
constexpr bool ON_WINDOWS = false;
#endif

TEST(LooksLikeBridge, MatchesDescriptionWordsOrUsbserialPathInAnyCase) {
    // "SLAB_USBtoUART" in a path alone is not enough. It counts only in a description.
    const std::pair<SerialPortInfo, bool> cases[] = {
        {{"/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller"}, true},
        {{"/dev/ttyUSB0", "cp210x"}, true},
        {{"/dev/ttyX", "Silicon Labs SLAB_USBtoUART"}, true},
        {{"/dev/ttyX", "USB TO UART bridge"}, true},
        {{"/dev/cu.USBSERIAL-0001", ""}, true},
        {{"/dev/cu.usbserial-0001", "whatever"}, true},
        {{"/dev/cu.SLAB_USBtoUART", ""}, false},
        {{"/dev/cp2102", "modem"}, false},
        {{"/dev/ttyS0", "ttyS0"}, false},
        {{"/dev/ttyACM0", "USB-to-UART"}, false},
        // Windows' driver names are bridges there alone.
        {{"/dev/ttyUSB0", "USB-SERIAL CH340"}, ON_WINDOWS},
        {{"/dev/ttyUSB0", "USB Serial Port"}, ON_WINDOWS},
    };
    for (const auto& [port, expected] : cases) {
        SCOPED_TRACE(port.device + " (" + port.description + ")");
        EXPECT_EQ(looks_like_bridge(port), expected);
    }
}

TEST(ListPorts, SeamReplacesTheMachinesPortsAndCanBeRemoved) {
    // The lister's result comes back unchanged, so tests can set the ports a program sees.
    const PortLister lister = [] { return std::vector<SerialPortInfo>{{"/dev/fake", ""}}; };
    EXPECT_EQ(list_ports(lister), (std::vector<SerialPortInfo>{{"/dev/fake", ""}}));
    // The machine's own list: whatever it holds, enumeration itself works here.
    EXPECT_NO_THROW(list_ports({}));
}

}  // namespace
}  // namespace flash::test
