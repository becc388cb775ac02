/*
 * Checks where a Run's output goes. The Run hands every item to its sink, including items written
 * from a thread other than the one running it. When die() is called inside run_and_report, the run
 * ends with status 1 and the message, and the sink gets one error item. The default Run writes to
 * the console: errors go to standard error and other items to standard output.
 */
#include "plan/run.hpp"
#include "plan/run_outcome.hpp"
#include "report/fatal_stop.hpp"
#include "report/output_sink.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace flash::test {
namespace {

// Keeps each item with a prefix for its kind, so one vector shows both order and kind.
struct Recorder final : OutputSink {
    std::vector<std::string> items;
    void write(std::string_view text, OutputKind kind) override {
        items.push_back((kind == OutputKind::error ? "err| " : "out| ") + std::string(text));
    }
};

TEST(OutputSink, ARunsSinkHearsEveryThreadOfItAndItsFatalStop) {
    auto recorder = std::make_shared<Recorder>();
    flash::Run run({}, recorder);
    const RunOutcome outcome = run_and_report(run, [&] {
        // The thread is joined before die(), so the other thread's item always comes first.
        std::thread([&] { run.write_item("from another thread"); }).join();
        die("Step failed.");
    });
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.message, "Step failed.");
    // The fatal stop arrives as a single error item: the message between a leading newline and a
    // trailing one, marked with ❌.
    EXPECT_EQ(recorder->items, (std::vector<std::string>{"out| from another thread", "err| \n❌ Step failed.\n"}));
}

TEST(OutputSink, ConsoleSinkWritesErrorItemsToStandardErrorOnly) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    flash::Run run;  // the console's sink
    run_and_report(run, [] { die("No serial ports detected. Plug Dorvane X via USB data cable."); });
    // An empty item written after the run still prints as a line of its own. It is the only thing
    // on standard output.
    run.write_item("");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "\n");
    // The error item's own final newline plus the one after it give the two trailing newlines
    // here.
    EXPECT_EQ(err, "\n❌ No serial ports detected. Plug Dorvane X via USB data cable.\n\n");
}

}  // namespace
}  // namespace flash::test
