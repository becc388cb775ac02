/*
 * Tests the Windows helpers that turn system data about serial ports into SerialPortInfo values.
 * These helpers strip the port from a friendly name, read the vendor, product and serial from a
 * device instance id, list the system's ports, and tell USB-to-UART bridges from other ports. Each
 * test runs a table of inputs with expected outputs, so a new case needs only a new row.
 */
#include "plan/ports.hpp"
#include "plan/system_ports.hpp"
#include "plan/windows_port_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using flash::SerialPortInfo;

// The port in parentheses is matched without regard to case ("com7" against "COM7"). It is removed
// only when it names the same port, so "(COM5)" stays for COM15. A name that is nothing but the
// parenthesised port also stays.
TEST(WindowsPortNames, DescriptionIsTheFriendlyNameWithoutThePort) {
    struct Case {
        std::string friendly, port, description;
    };
    const Case cases[] = {
        {"Silicon Labs CP210x USB to UART Bridge (COM3)", "COM3", "Silicon Labs CP210x USB to UART Bridge"},
        {"USB-SERIAL CH340 (COM12)", "COM12", "USB-SERIAL CH340"},
        {"USB Serial Device (com7)", "COM7", "USB Serial Device"},
        // Another port's name, or none, stays.
        {"USB Serial Port (COM5)", "COM15", "USB Serial Port (COM5)"},
        {"Communications Port", "COM1", "Communications Port"},
        {"(COM1)", "COM1", "(COM1)"},
        {"", "COM1", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(flash::description_from_friendly_name(c.friendly, c.port), c.description) << c.friendly;
    }
}

// Vendor and product come out as lowercase hex. A serial is kept only when the last segment is a
// plain value, not a generated path containing '&'. The '+'-separated form takes its serial from
// the third field without its last character. A three-digit product or a missing last segment
// yields nothing at all.
TEST(WindowsPortNames, UsbIdentityFromTheInstanceId) {
    struct Case {
        std::string id, vendor, product, serial;
    };
    const Case cases[] = {
        {"USB\\VID_10C4&PID_EA60\\0001", "10c4", "ea60", "0001"},
        {"usb\\vid_1a86&pid_7523\\5&1A2B3C4D&0&2", "1a86", "7523", ""},
        {"USB\\VID_303A&PID_1001&MI_00\\6&2BA3D9F&0&0000", "303a", "1001", ""},
        {"USB\\VID_303A&PID_1001\\F4:12:FA:8B:00:01", "303a", "1001", "F4:12:FA:8B:00:01"},
        {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", "0403", "6001", "A50285BI"},
        {"ACPI\\PNP0501\\1", "", "", ""},
        {"USB\\ROOT_HUB30\\4&1B2C3D4E&0&0", "", "", ""},
        {"USB\\VID_10C4&PID_EA6\\0001", "", "", ""},
        {"USB\\VID_10C4&PID_EA60", "", "", ""},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        // The port starts with only a device and a description. The expected value shows that
        // read_usb_identity fills in only the serial, vendor and product fields and leaves the
        // first two as they were.
        SerialPortInfo port{"COM3", "x"};
        flash::read_usb_identity(c.id, port);
        EXPECT_EQ(port, (SerialPortInfo{"COM3", "x", c.serial, c.vendor, c.product})) << c.id;
    }
}

// wine lists what its dosdevices folder links as COM ports, without USB
// descriptors; the list must at least be readable and hold only COM names.
TEST(WindowsPorts, TheSystemListHoldsOnlyComPorts) {
    for (const SerialPortInfo& port : flash::enumerate_system_ports()) {
        // rfind with start position 0 only matches at the beginning, so this is a prefix test for
        // "COM".
        EXPECT_EQ(port.device.rfind("COM", 0), 0u) << port.device;
    }
}

// Names of known bridge drivers give true. The generic "USB Serial Device" and "Communications
// Port" give false.
TEST(WindowsPortNames, TheDriversFriendlyNamesAreBridges) {
    const std::pair<SerialPortInfo, bool> cases[] = {
        {{"COM3", "Silicon Labs CP210x USB to UART Bridge"}, true},
        {{"COM4", "USB-SERIAL CH340"}, true},
        {{"COM4", "USB-SERIAL CH341A"}, true},
        {{"COM6", "USB-Enhanced-SERIAL CH343"}, true},
        {{"COM6", "USB-Enhanced-SERIAL CH9102"}, true},
        {{"COM5", "USB Serial Port"}, true},
        // The chip's own USB (usbser.sys) and the board's UART are probed after.
        {{"COM7", "USB Serial Device"}, false},
        {{"COM1", "Communications Port"}, false},
    };
    for (const auto& [port, expected] : cases) {
        EXPECT_EQ(flash::looks_like_bridge(port), expected) << port.description;
    }
}

}  // namespace
