#include "plan/bridge_words.hpp"

#include <array>

namespace flash {

namespace {

// The friendly names of the drivers' own .inf files: WCH's CH340/CH341
// ("USB-SERIAL CH340"), CH343 and CH9102 ("USB-Enhanced-SERIAL CH343"), and
// FTDI's VCP driver ("USB Serial Port"). Silicon Labs' CP210x ("... CP210x
// USB to UART Bridge") is matched by the shared words already.
constexpr std::array<std::string_view, 5> WINDOWS_BRIDGE_WORDS = {
    "ch340", "ch341", "ch343", "ch9102", "usb serial port",
};

}  // namespace

std::span<const std::string_view> platform_bridge_words() { return WINDOWS_BRIDGE_WORDS; }

}  // namespace flash
