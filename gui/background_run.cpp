#include "background_run.hpp"

#include "explain/diagnostic.hpp"
#include "platform/interruption.hpp"
#include "plan/config.hpp"
#include "plan/run.hpp"
#include "plan/run_outcome.hpp"
#include "record/record_place.hpp"

#include <exception>

namespace flash_gui {

void gui_print(MessageQueue& q, std::string_view text) { q.post({"log", std::string(text)}); }

void worker(std::shared_ptr<MessageQueue> q, std::shared_ptr<std::atomic<int>> active_workers, std::string fw_path,
            flash::RunEnvironment environment) {
    flash::RunOutcome outcome;
    try {
        const flash::InterruptionGuard guard;
        flash::FlashConfig cfg;
        {
            flash::Run run(environment, std::make_shared<RunSink>([q](std::string_view text) { gui_print(*q, text); }));
            outcome = flash::run_main(run, fw_path);
            cfg = run.config();
        }  // the run's sink is gone before the outcome is posted
        // Whatever the outcome; a row that could not go in is said in the window too.
        const std::string not_recorded = flash::record_run_if_asked(cfg, outcome, "window", environment.list_ports);
        if (!not_recorded.empty()) gui_print(*q, "⚠️ Not recorded: " + not_recorded);
        if (outcome.kind == flash::RunOutcome::Kind::interrupted) {
            flash::end_by_interruption(outcome.signal, outcome.device_written, outcome.device_verified);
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
