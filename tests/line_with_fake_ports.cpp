// The production-line program with a port list read from the file named by
// DORVANE_TEST_PORTS_FILE at every listing ("{device}|{description}" per
// line), so a test can plug and unplug controllers while it runs.
#include "line_program.hpp"
#include "ports.hpp"
#include "process_signals.hpp"
#include "standard_descriptors.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<flash::SerialPortInfo> ports_from_file() {
    std::vector<flash::SerialPortInfo> ports;
    const char* path = std::getenv("DORVANE_TEST_PORTS_FILE");
    if (path == nullptr) return ports;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const auto bar = line.find('|');
        ports.push_back({line.substr(0, bar), bar == std::string::npos ? "" : line.substr(bar + 1)});
    }
    return ports;
}

}  // namespace

int main(int argc, char** argv) {
    flash::prepare_process_signals();
    flash::open_closed_standard_descriptors();
    flash::testing::override_port_list(ports_from_file);
    return flash_line::run_line(argc, argv);
}
