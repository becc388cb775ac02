#pragma once

#include "device/device_info.hpp"
#include "esptool/write_verdict.hpp"

#include <string_view>

namespace flash {

// What a run is judged by, read from every line esptool printed, each as it
// completes: the device's lines (chip, revision, MAC, flash size) and a write
// session's hash lines. The kept tail loses the start of a long session (a
// session writes hundreds of progress lines when its output is no terminal,
// thousands without the stub); these facts lose nothing.
struct OutputFacts {
    DeviceInfo device;
    WriteVerdict write;

    void read_line(std::string_view line) {
        read_probe_line(line, device);
        write.read_line(line);
    }
};

}  // namespace flash
