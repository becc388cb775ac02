#pragma once

#include "esptool_output.hpp"

#include <string>
#include <vector>

namespace flash {

// Plain text that explains a run that ended with the fatal stop `message`,
// from the esptool attempts of that run in order: what esptool said in the
// step that failed, one line per attempt, and what to try. Empty when there
// is nothing to add to the message.
std::string failure_details(const std::string& message, const std::vector<EsptoolAttempt>& attempts,
                            bool packaged);

}  // namespace flash
