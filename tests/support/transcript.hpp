#pragma once

#include "fake_esptool_control.hpp"
#include "report/output_sink.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace flash::test {

// One ordered record of a run: every output item ("out| " or "err| "),
// every esptool call ("run| " and its arguments) and every pause
// ("pause| 300ms"). Calls are read from the fake's log whenever something
// else is recorded; each call has ended by then, so the order is exact.
class Transcript final : public OutputSink {
public:
    explicit Transcript(FakeEsptoolControl& fake) : fake_(fake) {}

    void write(std::string_view text, OutputKind kind) override;
    void pause(std::chrono::milliseconds duration);
    void note(const std::string& line);
    std::vector<std::string> lines();
    void clear();
    // Runs `action` once, right after the first item that starts with `prefix`.
    void after_item(std::string prefix, std::function<void()> action);

private:
    void collect_calls();

    FakeEsptoolControl& fake_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::string trigger_;
    std::function<void()> action_;
};

}  // namespace flash::test
