#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace flash {

// What one watch of a serial port brought.
struct SerialWatch {
    std::string bytes;  // everything read, as it came
    bool opened = false;
    std::string error;  // why the port could not be opened or read, when it could not
};

// Opens `path` (any tty, pseudo-terminals included) at 115200 baud 8N1 raw,
// resets the chip into its app with the usual pulse (DTR off, RTS on for
// 100 ms, then off; a port that refuses control lines is read anyway) and
// reads until `enough` says so of what came, `deadline` has passed, or a
// signal has come. A port that goes away (native USB re-enumerating after
// the reset) is opened again until the deadline: under its name, or under
// the one `relocate` gives (the same controller come back as another port;
// empty while it is nowhere).
SerialWatch watch_serial_port(const std::string& path, std::chrono::milliseconds deadline,
                              const std::function<bool(std::string_view)>& enough,
                              const std::function<std::string()>& relocate = {});

}  // namespace flash
