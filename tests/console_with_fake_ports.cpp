// The console program with its port list read from DORVANE_TEST_PORTS
// ("dev|description;dev|description", or "!fail" for a failing enumeration).
// Only tests and benchmarks run it; the product has no such input.
#include "console.hpp"
#include "fake_port_list.hpp"
#include "platform/process_signals.hpp"
#include "plan/ports.hpp"
#include "platform/standard_descriptors.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

std::vector<flash::SerialPortInfo> ports_from_environment() {
    const char* listed = std::getenv("DORVANE_TEST_PORTS");
    const std::string text = listed ? listed : "";
    if (text == "!fail") throw std::runtime_error("serial port enumeration failed (test)");
    return flash::test::parse_fake_ports(text, ';');
}

}  // namespace

int main(int argc, char** argv) {
    flash::prepare_process_signals();
    flash::open_closed_standard_descriptors();
    return flash::run_console(argc, argv, {ports_from_environment, {}});
}
