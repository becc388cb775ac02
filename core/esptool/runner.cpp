#include "esptool/runner.hpp"

#include "esptool/child_process.hpp"
#include "report/fatal_stop.hpp"
#include "platform/interruption.hpp"
#include "report/output_sink.hpp"
#include "platform/run_context.hpp"
#include "report/shown_text.hpp"
#include "platform/executable_lookup.hpp"
#include "platform/file_checks.hpp"
#include "platform/utf8_path.hpp"

#include <optional>
#include <filesystem>
#include <string_view>
#include <utility>

namespace flash {

namespace {

constexpr const char* ESPTOOL_NAME = "esptool";
constexpr int START_FAILED = 2;

}  // namespace

std::string esptool_executable(const RunContext& place) {
    return uses_bundled_esptool(place) ? executable_in(place.bundled_dir, ESPTOOL_NAME) : std::string(ESPTOOL_NAME);
}

std::string esptool_location_description(const RunContext& place) {
    return uses_bundled_esptool(place) ? esptool_executable(place) : std::string("esptool (on the search path)");
}

bool esptool_available(const RunContext& place) {
    return uses_bundled_esptool(place) ? is_executable_file(path_from_utf8(esptool_executable(place))) : found_on_search_path(ESPTOOL_NAME);
}

void check_esptool_available(const RunContext& place) {
    if (!esptool_available(place)) {
        die(StopReason::utility_missing, "Flashing utility not found: " + shown_text(esptool_location_description(place)));
    }
}

void stop_if_output_closed(const EsptoolRun& run) {
    if (!run.sink().output_closed()) return;
    // esptool shares this output: when it failed, it may have given up in
    // the middle of a write for the same reason.
    if (run.record().last_device_command_failed()) {
        run.write_error_item("\n❌ " + std::string(interruption_message(true)) + "\n");
    }
    die(StopReason::output_closed, "Standard output is closed or full: stopped before the next device step.");
}

namespace {

// One run of esptool with `args`; `command` is what the plan meant, when
// the plan made it.
EsptoolAttempt run_attempt(EsptoolRun& run, const EsptoolArgs& args, const std::optional<EsptoolCommand>& command,
                           bool silent) {
    stop_if_interrupted();
    stop_if_output_closed(run);
    RunRecord& record = run.record();
    OutputSink& sink = run.sink();
    const bool sink_keeps = sink.keeps_esptool_output();
    // A silent run's output is read and kept rather than thrown away: a
    // probe's answer tells the chip, its revision and its flash size.
    const bool verdict_in_output = command && command->output_is_verdict();
    ChildProcess::Options options{!uses_bundled_esptool(run.place()), sink_keeps || silent || verdict_in_output, !silent};
    if (sink_keeps) options.on_output = [&sink](std::string_view bytes) { sink.esptool_output(bytes); };
    options.on_output_writes = sink_keeps && sink.writes_esptool_output();
    options.on_output_lost = [&sink](int error) { sink.note_output_lost(error); };

    sink.command_starting(command ? command->step_name() : std::string(), command ? command->baud : std::string());
    // An argument list of unknown meaning may change the device.
    record.command_started(command && command->only_reads());
    EsptoolAttempt attempt{args, START_FAILED, /*started=*/false, {}};
    attempt.command = command;
    {
        ChildProcess child(esptool_executable(run.place()), args, options);
        if (child.started()) {
            // Facts from every line as it comes; the tail keeps the last ones.
            OutputFacts facts;
            OutputTail tail([&facts](std::string_view line) { facts.read_line(line); });
            bool waited = false;
            attempt.status = child.finish(tail, waited);
            attempt.started = true;
            attempt.wait_failed = !waited;
            for (const std::string& line : tail.unfinished()) facts.read_line(line);
            attempt.lines = tail.lines();
            attempt.facts = std::move(facts);
        } else {
            attempt.spawn_error = child.spawn_error();
        }
    }
    record.command_ended(attempt.status);
    if (sink_keeps) record.add_attempt(attempt);
    // A child that ended because the run was interrupted is no failed attempt.
    stop_if_interrupted();
    return attempt;
}

}  // namespace

EsptoolAttempt run_esptool_command(EsptoolRun& run, const EsptoolCommand& command, bool silent) {
    return run_attempt(run, command.args(), command, silent);
}

EsptoolAttempt run_esptool_attempt(EsptoolRun& run, const std::vector<std::string>& args, bool silent) {
    return run_attempt(run, args, std::nullopt, silent);
}

int run_esptool(EsptoolRun& run, const std::vector<std::string>& args, bool silent) {
    return run_esptool_attempt(run, args, silent).status;
}

void note_refused_rate(EsptoolRun& run, const EsptoolCommand& command) {
    if (!run.sink().keeps_esptool_output()) return;
    EsptoolAttempt refused{command.args(), START_FAILED, /*started=*/false, {}};
    refused.command = command;
    refused.rate_refused = true;
    run.record().add_attempt(refused);
}

}  // namespace flash
