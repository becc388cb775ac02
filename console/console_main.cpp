#include "console.hpp"
#include "platform/process_signals.hpp"
#include "platform/standard_descriptors.hpp"

int main(int argc, char** argv) {
    flash::prepare_process_signals();
    flash::open_closed_standard_descriptors();
    return flash::run_console(argc, argv);
}
