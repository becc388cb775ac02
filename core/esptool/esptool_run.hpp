#pragma once

#include "esptool/run_record.hpp"
#include "platform/run_context.hpp"
#include "report/output_sink.hpp"

#include <memory>
#include <string_view>

namespace flash {

// What the runner works with for one run: where its lines go (the run's
// sink, which any of its threads may write to), where the tool lives (and
// so which esptool runs), and the record of what it asked of esptool. The
// plan's run (plan/run.hpp) is one.
class EsptoolRun {
public:
    explicit EsptoolRun(std::shared_ptr<OutputSink> sink = std::make_shared<ConsoleSink>(),
                        RunContext place = this_run_context())
        : sink_(std::move(sink)), place_(std::move(place)) {}
    EsptoolRun(const EsptoolRun&) = delete;
    EsptoolRun& operator=(const EsptoolRun&) = delete;

    OutputSink& sink() const { return *sink_; }
    // One normal item, or one error item, to the run's sink.
    void write_item(std::string_view text) const { sink_->write(text, OutputKind::normal); }
    void write_error_item(std::string_view text) const { sink_->write(text, OutputKind::error); }

    const RunContext& place() const { return place_; }

    RunRecord& record() { return record_; }
    const RunRecord& record() const { return record_; }

private:
    std::shared_ptr<OutputSink> sink_;
    RunContext place_;
    RunRecord record_;
};

}  // namespace flash
