#include "console_size.hpp"

#include <windows.h>

#include <cstdlib>
#include <string_view>

namespace flash_line {

ConsoleSize console_size() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ConsoleSize console;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
        if (columns > 0) console.columns = static_cast<unsigned short>(columns);
        if (rows > 0) console.rows = static_cast<unsigned short>(rows);
    }
    return console;
}

// A console takes the cursor moves once asked to; TERM, set by a terminal
// program in front of it, may still say it cannot.
bool console_redraws_in_place() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == INVALID_HANDLE_VALUE || out == nullptr || !GetConsoleMode(out, &mode)) return false;
    SetConsoleOutputCP(CP_UTF8);
    if (!SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
    const char* term = std::getenv("TERM");
    const std::string_view name = term ? term : "";
    return name != "dumb" && name != "unknown";
}

}  // namespace flash_line
