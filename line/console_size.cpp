/*
 * Asks the terminal on standard output for its size and whether it can redraw in place; a failed
 * query keeps the 80 by 24 defaults.
 */
#include "console_size.hpp"

#include <cstdlib>
#include <string_view>

#include <sys/ioctl.h>
#include <unistd.h>

namespace flash_line {

ConsoleSize console_size() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) size = {};
    ConsoleSize console;
    // A zero from the terminal keeps that dimension's default, each dimension on its own.
    if (size.ws_col != 0) console.columns = size.ws_col;
    if (size.ws_row != 0) console.rows = size.ws_row;
    return console;
}

bool console_redraws_in_place() {
    if (::isatty(STDOUT_FILENO) != 1) return false;
    const char* term = std::getenv("TERM");
    const std::string_view name = term ? term : "";
    return !name.empty() && name != "dumb" && name != "unknown";
}

}  // namespace flash_line
