#pragma once

#include <atomic>
#include <string>
#include <vector>
#include <cstdint>
#include <string>
#include <string_view>

namespace flash {

enum class OutputKind { normal, error };

// Destination of every progress item the core writes: each run has its own
// (esptool/esptool_run.hpp), which its threads share.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    virtual void write(std::string_view text, OutputKind kind) = 0;

    // Whether esptool's output is read by this program (kept for explaining
    // a failure, and passed on to its own output unless the run is silent)
    // instead of going straight to the terminal.
    virtual bool keeps_esptool_output() const { return false; }
    // What a sink that shows progress hears of esptool: a command about to
    // start (probes included), by what it does ("probing", "erasing",
    // "app0", "app1", "verifying"; empty for an argument list of unknown
    // meaning) and its rate, then its output as it arrives, when the output
    // is kept and the run is not silent.
    virtual void command_starting(std::string_view /*step*/, std::string_view /*baud*/) {}
    // A session that writes several regions names them first, by where each
    // begins, so that its progress can be told region by region.
    struct NamedRegion {
        std::uint32_t address;
        std::string name;
    };
    virtual void session_regions(const std::vector<NamedRegion>& /*regions*/) {}
    virtual void esptool_output(std::string_view /*bytes*/) {}
    // esptool_output() itself writes what esptool printed, where and as the
    // sink wants it (a log a person reads), in place of the program's own
    // streams.
    virtual bool writes_esptool_output() const { return false; }

    // Standard output refused an item: nobody will see what follows. The
    // run stops before its next device command.
    void note_output_closed() { output_closed_ = true; }
    bool output_closed() const { return output_closed_; }
    // A file this run writes its log to refused some of it: the first such
    // error number is kept, so the outcome can say the log is incomplete.
    // True for the first one.
    bool note_output_lost(int error);
    int output_lost_error() const { return output_lost_error_; }

private:
    std::atomic<bool> output_closed_{false};
    std::atomic<int> output_lost_error_{0};
};

// "no space left on device": the system's words for an error number, as
// they read inside a sentence.
std::string error_words(int error);

// Normal items to standard output, error items to standard error, each with
// one line break and written at once so esptool's own lines (written to the
// same descriptors) stay in order with ours even through a pipe. A normal
// item that standard output refuses closes the output for the run; a log
// file that can take no more is said to be incomplete, once.
class ConsoleSink final : public OutputSink {
public:
    void write(std::string_view text, OutputKind kind) override;
};

}  // namespace flash
