#pragma once

#include "message_queue.hpp"
#include "plan/run.hpp"
#include "report/output_sink.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The run's side of the window: it never includes a widget header, so it can
// never touch a widget. It reaches the window through the queue alone.
namespace flash_gui {

// The sink of a run in the window. Items go to `print` (the log); esptool's
// output is read by the program (the run keeps each attempt, so that a
// failure can be explained) and passed on to its own standard output and
// error.
class RunSink final : public flash::OutputSink {
public:
    explicit RunSink(std::function<void(std::string_view)> print) : print_(std::move(print)) {}

    void write(std::string_view text, flash::OutputKind) override { print_(text); }
    bool keeps_esptool_output() const override { return true; }

private:
    std::function<void(std::string_view)> print_;
};

// Posts one output item as a "log" message.
void gui_print(MessageQueue& q, std::string_view text);

// The body of the run's thread: runs the core with the chosen image and
// posts its outcome, "done" or "error". An interrupted run ends the program
// by its signal. `active_workers` counts down when the run is over.
void worker(std::shared_ptr<MessageQueue> q, std::shared_ptr<std::atomic<int>> active_workers, std::string fw_path,
            flash::RunEnvironment environment);

}  // namespace flash_gui
