#include "report/fatal_stop.hpp"
#include "report/output_sink.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace flash::test {
namespace {

struct Recorder final : OutputSink {
    std::vector<std::string> items;
    void write(std::string_view text, OutputKind kind) override {
        items.push_back((kind == OutputKind::error ? "err| " : "out| ") + std::string(text));
    }
};

TEST(OutputSink, ScopedSinkAppliesToEveryThreadAndIsPutBackOnThrow) {
    const auto console = current_output_sink();
    auto recorder = std::make_shared<Recorder>();
    try {
        ScopedOutputSink scoped(recorder);
        std::thread([] { write_item("from another thread"); }).join();
        die("Step failed.");
    } catch (const FatalStop& stop) {
        EXPECT_EQ(stop.code(), 1);
        EXPECT_EQ(stop.message(), "Step failed.");
    }
    EXPECT_EQ(current_output_sink(), console);
    EXPECT_EQ(recorder->items, (std::vector<std::string>{"out| from another thread", "err| \n❌ Step failed.\n"}));
}

TEST(OutputSink, ConsoleSinkWritesErrorItemsToStandardErrorOnly) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    try {
        die("No serial ports detected. Plug Dorvane X via USB data cable.");
    } catch (const FatalStop&) {
    }
    write_item("");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "\n");
    EXPECT_EQ(err, "\n❌ No serial ports detected. Plug Dorvane X via USB data cable.\n\n");
}

}  // namespace
}  // namespace flash::test
