/*
 * Sets up signal handling and the standard descriptors, then runs the line program with the
 * default environment.
 */
#include "line_program.hpp"
#include "process_signals.hpp"
#include "standard_descriptors.hpp"

int main(int argc, char** argv) {
    flash::prepare_process_signals();
    flash::open_closed_standard_descriptors();
    return flash_line::run_line(argc, argv);
}
