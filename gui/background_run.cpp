#include "background_run.hpp"

#include "explain/diagnostic.hpp"
#include "platform/interruption.hpp"
#include "plan/run_outcome.hpp"

#include <exception>

namespace flash_gui {

void gui_print(MessageQueue& q, std::string_view text) { q.post({"log", std::string(text)}); }

void worker(std::shared_ptr<MessageQueue> q, std::shared_ptr<std::atomic<int>> active_workers, std::string fw_path) {
    flash::RunOutcome outcome;
    try {
        const flash::InterruptionGuard guard;
        {
            flash::ScopedOutputSink sink(std::make_shared<RunSink>([q](std::string_view text) { gui_print(*q, text); }));
            outcome = flash::run_main(fw_path);
        }  // the previous sink is back before the outcome is posted
        if (outcome.kind == flash::RunOutcome::Kind::interrupted) {
            flash::end_by_interruption(outcome.signal, outcome.device_written);
        }
    } catch (const std::exception&) {
        // The signal handlers could not be installed: no esptool was started.
        outcome = flash::failure_outcome(flash::failure_diagnostic(std::current_exception()));
    }
    if (outcome.kind == flash::RunOutcome::Kind::done) {
        q->post({"done", ""});
    } else {
        q->post({"error", outcome.message, outcome.explanation.summary, outcome.explanation.details});
    }
    --*active_workers;
}

}  // namespace flash_gui
