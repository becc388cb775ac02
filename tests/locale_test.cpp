// Under a comma locale, as a window's Qt puts in force, the numbers of the
// logs, the live line and the record keep their point.
#include "line_display.hpp"
#include "record/record_row.hpp"
#include "report/tenths_text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>

namespace flash::test {
namespace {

class CommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
            GTEST_SKIP() << "no de_DE.UTF-8 locale here (scripts/install-locale.sh makes it)";
        }
        char sign[8];
        std::snprintf(sign, sizeof sign, "%.1f", 0.5);
        ASSERT_STREQ(sign, "0,5");  // the locale does write a comma
    }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(CommaLocale, DurationsKeepTheirPoint) {
    using namespace std::chrono_literals;
    EXPECT_EQ(tenths_text(800ms), "0.8");
    EXPECT_EQ(flash_line::seconds_text(7740ms), "7.7 s");

    RunOutcome outcome;
    outcome.facts.port = "/dev/ttyUSB0";
    outcome.facts.started = std::chrono::system_clock::now() - 7700ms;
    const auto row = row_of_run(outcome, RecordPlace{"window", "1.0.0", "", {}});
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(row->duration_s == "7.7" || row->duration_s == "7.8") << row->duration_s;
}

}  // namespace
}  // namespace flash::test
