#pragma once

#include <string>
#include <string_view>

namespace flash_line {

// Columns a terminal gives UTF-8 text, by wcwidth(3) in a UTF-8 locale:
// combining marks take none, East Asian wide characters two, and a
// character shown as an emoji (followed by U+FE0F) two.
int display_columns(std::string_view text);

// `text` cut to fit `columns` columns less one, "…" included when cut: a
// line that wrapped would throw the cursor moves of every later redraw off.
std::string fitted_to_columns(std::string_view text, int columns);

}  // namespace flash_line
