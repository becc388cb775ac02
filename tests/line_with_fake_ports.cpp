// The production-line program with a port list read from the file named by
// DORVANE_TEST_PORTS_FILE at every listing ("{device}|{description}" per
// line), so a test can plug and unplug controllers while it runs.
#include "fake_port_list.hpp"
#include "line_program.hpp"
#include "plan/ports.hpp"
#include "platform/process_signals.hpp"
#include "platform/standard_descriptors.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<flash::SerialPortInfo> ports_from_file() {
    const char* path = std::getenv("DORVANE_TEST_PORTS_FILE");
    if (path == nullptr) return {};
    std::ifstream in(path);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return flash::test::parse_fake_ports(text, '\n');
}

}  // namespace

int main(int argc, char** argv) {
    flash::prepare_process_signals();
    flash::open_closed_standard_descriptors();
    return flash_line::run_line(argc, argv, {ports_from_file, {}});
}
