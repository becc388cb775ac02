// How many columns a terminal gives the line program's texts.
#include "display_width.hpp"

#include <gtest/gtest.h>

namespace flash_line {
namespace {

TEST(DisplayWidth, CountsColumnsAsATerminalShowsThem) {
    struct Case {
        const char* text;
        int columns;
    };
    const Case cases[] = {
        {"/dev/ttyUSB0", 12},
        {"✅ flashed", 10},                // an emoji takes two
        {"⚠️ interrupted", 14},            // a text symbol shown as an emoji, by its selector
        {"e\xCC\x81t\xC3\xA9", 3},          // a combining accent takes none
        {"…", 1},
        {"中文", 4},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(display_columns(c.text), c.columns);
    }
}

TEST(DisplayWidth, CutsALineToLeaveTheLastColumnFree) {
    EXPECT_EQ(fitted_to_columns("/dev/ttyUSB0  app0", 20), "/dev/ttyUSB0  app0");
    EXPECT_EQ(fitted_to_columns("/dev/ttyUSB0  app0 @ 921600", 20), "/dev/ttyUSB0  app0…");
    EXPECT_EQ(fitted_to_columns("ab✅cd", 4), "ab…");   // the emoji does not fit in one column
    EXPECT_EQ(fitted_to_columns("e\xCC\x81tat", 4), "e\xCC\x81t…");  // the accent takes no column
}

}  // namespace
}  // namespace flash_line
