// The progress figure read out of esptool's output, in both versions' forms.
#include "esptool/progress.hpp"

#include <gtest/gtest.h>

namespace flash::test {
namespace {

TEST(EsptoolProgress, FindsTheNewestFigureInEitherVersionsForm) {
    struct Case {
        std::string text, percent;
    };
    const Case cases[] = {
        // v5, as a pipe receives it: updates separated by "\r\e[K".
        {"\r\x1b[KWriting at 0x00010000 [                              ]   0.0% 0/300000 bytes... ", "0.0"},
        {"\r\x1b[KWriting at 0x00010000 [                              ]   0.0% 0/300000 bytes... "
         "\r\x1b[KWriting at 0x00014000 [>                             ]   5.5% 16384/300000 bytes... "
         "\r\x1b[KWriting at 0x00018000 [==>                           ]  10.9% 32768/300000 bytes... ",
         "10.9"},
        {"\r\x1b[KWriting at 0x000593e0 [==============================] 100.0% 300000/300000 bytes... \n", "100.0"},
        // v4
        {"Writing at 0x00010000... (5 %)\rWriting at 0x00014000... (27 %)\r", "27"},
        // A figure cut by the end of a read is not one yet.
        {"\r\x1b[KWriting at 0x00018000 [==>                           ]  10.", ""},
        {"Writing at 0x00014000... (27 ", ""},
        // Other percentages are not progress.
        {"Compressed 300000 bytes to 123456 (41.2% of the size)...\n", ""},
        {"50%", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const EsptoolProgress progress = last_progress(c.text);
        EXPECT_EQ(progress.percent, c.percent);
        if (!c.percent.empty()) {
            EXPECT_EQ(c.text[progress.end - 1], c.text.find('(') == std::string::npos ? '%' : ')');
        }
    }
}

// One write session's output as one read: every update, with where it writes.
TEST(EsptoolProgress, EveryUpdateOfAStretchInOrderWithItsAddress) {
    const std::string text =
        "\r\x1b[KWriting at 0x0000e000 [                              ]   0.0% 0/31 bytes... "
        "\r\x1b[KWriting at 0x00010000 [==============================] 100.0% 31/31 bytes... \n"
        "\x1b[1A\x1b[2KWrote 8192 bytes (31 compressed) at 0x0000e000 in 0.1 seconds (655.4 kbit/s).\n"
        "\r\x1b[KWriting at 0x00014000 [>                             ]   5.5% 16384/300000 bytes... "
        "\r\x1b[KWriting at 0x00018000 [==>      ";
    std::vector<std::pair<std::string, unsigned long>> found;
    for (const EsptoolProgress& update : progress_updates(text)) found.emplace_back(update.percent, update.address.value_or(0));
    EXPECT_EQ(found, (std::vector<std::pair<std::string, unsigned long>>{{"0.0", 0xe000}, {"100.0", 0x10000}, {"5.5", 0x14000}}));
    EXPECT_EQ(text.substr(progress_updates(text).back().end), " 16384/300000 bytes... \r\x1b[KWriting at 0x00018000 [==>      ");
}

}  // namespace
}  // namespace flash::test
