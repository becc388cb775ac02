/*
 * Sets up the process before the console run and holds the console window after it, returning the
 * run's exit status.
 */
#include "console.hpp"
#include "platform/console_window.hpp"
#include "platform/process_signals.hpp"
#include "platform/standard_descriptors.hpp"

int main(int argc, char** argv) {
    flash::prepare_process_signals();
    flash::open_closed_standard_descriptors();
    const int status = flash::run_console(argc, argv);
    flash::hold_own_console_window();
    return status;
}
