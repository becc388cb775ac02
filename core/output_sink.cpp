#include "output_sink.hpp"

#include <cstdio>
#include <mutex>

namespace flash {

namespace {

struct SinkSlot {
    std::mutex mutex;
    std::shared_ptr<OutputSink> sink = std::make_shared<ConsoleSink>();
};

// Never destroyed: a detached worker may still write while the process exits.
SinkSlot& sink_slot() {
    static auto* slot = new SinkSlot;
    return *slot;
}

void write_line(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

void ConsoleSink::write(std::string_view text, OutputKind kind) {
    write_line(kind == OutputKind::error ? stderr : stdout, text);
}

std::shared_ptr<OutputSink> current_output_sink() {
    auto& slot = sink_slot();
    std::lock_guard lock(slot.mutex);
    return slot.sink;
}

std::shared_ptr<OutputSink> replace_output_sink(std::shared_ptr<OutputSink> sink) {
    auto& slot = sink_slot();
    std::lock_guard lock(slot.mutex);
    slot.sink.swap(sink);
    return sink;
}

void write_item(std::string_view text) {
    // Written outside the lock so a sink may itself swap sinks or block.
    current_output_sink()->write(text, OutputKind::normal);
}

void write_error_item(std::string_view text) {
    current_output_sink()->write(text, OutputKind::error);
}

}  // namespace flash
