#pragma once

#include <span>
#include <string_view>

namespace flash {

// Words, in lower case, that mark a port's description as a USB-to-serial
// bridge on this platform beyond the words every platform shares: Windows
// names its bridges after the driver ("USB-SERIAL CH340", FTDI's "USB Serial
// Port"), where libserialport elsewhere gives the product's own name.
std::span<const std::string_view> platform_bridge_words();

}  // namespace flash
