// esptool's output made plain for a log, however its bytes are cut.
#include "esptool/plain_output.hpp"

#include <gtest/gtest.h>

namespace flash::test {
namespace {

// Checks what reaches the log. Cursor and erase codes, colours and window titles are dropped, and
// each carriage-return progress update becomes a line of its own.
TEST(PlainOutput, TerminalCodesGoAndProgressUpdatesBecomeLines) {
    const std::string raw =
        "esptool v5.3.1\nConnecting...\n\x1b[1A\x1b[2KConnected to ESP32 on /dev/ttyUSB0:\r\n"
        "\x1b]0;a title\x07\x1b[1;36mNote:\x1b[0m It's not possible.\n"
        "\r\x1b[KWriting at 0x00010000 [    ]   0.0% 0/300 bytes... \r\x1b[KWriting at 0x00014000 [==> ]  50.0% 150/300 "
        "bytes... \r\x1b[KWriting at 0x00018000 [====] 100.0% 300/300 bytes... \n"
        "\x1b[1A\x1b[2KWrote 300 bytes at 0x00010000 in 0.3 seconds.\n\nHard resetting via RTS pin...\n"
        "\x1b[1;31m\nA fatal error occurred: Failed.\x1b[0m";
    // "\r\n" becomes "\n", and the space before each "\r" is dropped. The final "Failed." gets a
    // newline it lacked in the raw text.
    const std::string plain =
        "esptool v5.3.1\nConnecting...\nConnected to ESP32 on /dev/ttyUSB0:\nNote: It's not possible.\n"
        "Writing at 0x00010000 [    ]   0.0% 0/300 bytes...\nWriting at 0x00014000 [==> ]  50.0% 150/300 bytes...\n"
        "Writing at 0x00018000 [====] 100.0% 300/300 bytes...\nWrote 300 bytes at 0x00010000 in 0.3 seconds.\n\n"
        "Hard resetting via RTS pin...\n\nA fatal error occurred: Failed.\n";
    // The pieces are the whole text, 1, 7 and 11 bytes. At those sizes escape sequences and "\r\n"
    // pairs fall across feed calls, and the output must not change.
    for (const std::size_t piece : {raw.size(), std::size_t{1}, std::size_t{7}, std::size_t{11}}) {
        SCOPED_TRACE(piece);
        PlainOutput output;
        std::string got;
        for (std::size_t at = 0; at < raw.size(); at += piece) got += output.feed(std::string_view(raw).substr(at, piece));
        // finish() flushes the text still held after the last feed, here the last line, which has
        // no newline.
        got += output.finish();
        EXPECT_EQ(got, plain);
    }
}

}  // namespace
}  // namespace flash::test
