#pragma once

#include "output_sink.hpp"

#include <functional>
#include <string_view>
#include <vector>

namespace flash_gui {

// The sink of a run in the window. Items go to `print` (the log); esptool's
// output is read by the program, passed on to its own standard output and
// error, and each attempt is kept so that a failure can be explained.
class RunSink final : public flash::OutputSink {
public:
    explicit RunSink(std::function<void(std::string_view)> print) : print_(std::move(print)) {}

    void write(std::string_view text, flash::OutputKind) override { print_(text); }
    bool keeps_esptool_output() const override { return true; }
    void esptool_attempt(const flash::EsptoolAttempt& attempt) override { attempts_.push_back(attempt); }

    // Only the run's own thread writes and reads these.
    const std::vector<flash::EsptoolAttempt>& attempts() const { return attempts_; }

private:
    std::function<void(std::string_view)> print_;
    std::vector<flash::EsptoolAttempt> attempts_;
};

}  // namespace flash_gui
