#pragma once

#include "esptool/commands.hpp"
#include "esptool/output_tail.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace flash {

class Run;

// What follows a failed attempt before the next, lower rate.
struct BaudRetry {
    const char* line;
    std::chrono::milliseconds pause;
};

// Tries a step at every rate of `baud_list` in order until one attempt ends
// with status 0, and returns that attempt. `announce` makes the step's line
// for a rate, `command` its esptool command; the retry line and pause follow
// every failure, the last one included. A rate esptool could read as
// something else fails unstarted. `give_up`, when given, sees every failed
// attempt and ends the fallback there, without the retry line, when no
// lower rate can mend what it shows. `run_one`, when given, runs each command
// in place of run_esptool_command (a controller's chained sessions).
std::optional<EsptoolAttempt> at_each_baud(Run& run, const std::vector<std::string>& baud_list,
                                           const std::function<std::string(const std::string&)>& announce,
                                           const std::function<EsptoolCommand(const std::string&)>& command,
                                           const std::optional<BaudRetry>& retry,
                                           const std::function<bool(const EsptoolAttempt&)>& give_up = {},
                                           const std::function<EsptoolAttempt(const EsptoolCommand&)>& run_one = {});

}  // namespace flash
