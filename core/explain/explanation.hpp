#pragma once

#include "esptool/output_tail.hpp"
#include "explain/causes.hpp"
#include "report/stop_reason.hpp"

#include <string>
#include <vector>

namespace flash {

// What the window shows under a failed run's message.
struct FailureExplanation {
    // What happened in the user's words, then what to try; empty when no
    // cause is known.
    std::string summary;
    // For support: what esptool said in the step that failed, one line per
    // attempt or per probed port. Empty when there is nothing to add.
    std::string details;

    bool operator==(const FailureExplanation&) const = default;
};

// Explains a run that ended by the fatal stop for `reason`, from the esptool
// attempts of that run in order.
FailureExplanation explain_failure(StopReason reason, const std::vector<EsptoolAttempt>& attempts,
                                   const HintContext& context);

}  // namespace flash
