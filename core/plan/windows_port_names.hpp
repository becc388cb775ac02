#pragma once

#include "plan/ports.hpp"

#include <string>
#include <string_view>

namespace flash {

// What Windows' own names of a serial port say of it.

// The description from the friendly name ("Silicon Labs CP210x USB to UART
// Bridge (COM3)"): without the port's name after it, which the list shows
// beside it anyway.
std::string description_from_friendly_name(std::string_view friendly_name, std::string_view port);

// The USB vendor, product and serial number from a device instance id:
// "USB\VID_10C4&PID_EA60\0001", FTDI's "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000".
// A serial number made up by Windows (it holds '&') is none. Leaves `port`
// as it is for other ids.
void read_usb_identity(std::string_view instance_id, SerialPortInfo& port);

}  // namespace flash
