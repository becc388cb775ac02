#pragma once

#include "plan/ports.hpp"

#include <vector>

namespace flash {

// The system's own list of its serial ports, in its order: libserialport's,
// or SetupAPI's on Windows. Raises an ordinary error when it cannot be read.
std::vector<SerialPortInfo> enumerate_system_ports();

}  // namespace flash
