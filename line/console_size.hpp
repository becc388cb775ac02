#pragma once

namespace flash_line {

struct ConsoleSize {
    unsigned short columns = 80, rows = 24;
};

// The size of the terminal on standard output; 80 by 24 when it has none.
ConsoleSize console_size();

// Whether standard output is a terminal that takes cursor moves (not TERM
// dumb or unknown). On Windows it is made so: UTF-8 output and
// virtual-terminal sequences for the console.
bool console_redraws_in_place();

}  // namespace flash_line
