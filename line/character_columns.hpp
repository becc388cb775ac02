#pragma once

namespace flash_line {

// The columns a terminal gives one character: none for a combining mark,
// two for an East Asian wide one, -1 for one it cannot show.
int character_columns(char32_t code);

}  // namespace flash_line
