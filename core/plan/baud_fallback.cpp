/*
 * Runs one esptool step at each rate of a list in turn and stops at the first attempt that
 * succeeds.
 */
#include "plan/baud_fallback.hpp"

#include "esptool/runner.hpp"
#include "plan/config.hpp"
#include "plan/pause.hpp"
#include "plan/run.hpp"
#include "report/output_sink.hpp"

namespace flash {

std::optional<EsptoolAttempt> at_each_baud(Run& run, const std::vector<std::string>& baud_list,
                                           const std::function<std::string(const std::string&)>& announce,
                                           const std::function<EsptoolCommand(const std::string&)>& command,
                                           const std::optional<BaudRetry>& retry,
                                           const std::function<bool(const EsptoolAttempt&)>& give_up,
                                           const std::function<EsptoolAttempt(const EsptoolCommand&)>& run_one) {
    for (const auto& b : baud_list) {
        run.write_item(announce(b));
        // A refused rate runs no esptool at all, yet still gets the retry line and pause below.
        if (!is_usable_baud(b)) {
            note_refused_rate(run, command(b));
        } else if (EsptoolAttempt attempt = run_one ? run_one(command(b)) : run_esptool_command(run, command(b), /*silent=*/false);
                   attempt.status == 0) {
            return attempt;
        } else if (give_up && give_up(attempt)) {
            // Giving up returns before the retry line, while every other failure, the last rate's
            // included, reaches it.
            return std::nullopt;
        }
        if (retry) {
            run.write_item(retry->line);
            pause_for(run, retry->pause);
        }
    }
    return std::nullopt;
}

}  // namespace flash
