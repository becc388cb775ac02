/*
 * Reopens any closed standard descriptor before the console program runs.
 */
#include "console.hpp"
#include "standard_descriptors.hpp"

int main(int argc, char** argv) {
    flash::open_closed_standard_descriptors();
    return flash::run_console(argc, argv);
}
