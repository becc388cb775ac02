#pragma once

#include "platform/run_context.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace flash {

// Where the user is, for hints that name the right commands and drivers.
enum class Platform { gnu_linux, macos };

struct HintContext {
    Platform platform = Platform::gnu_linux;
    bool packaged = false;             // esptool comes inside the application
    bool udev_rule_installed = false;  // the package's rule gives the seat's user the port
};

// The context of this machine and of a run in `place`.
HintContext hint_context(const RunContext& place);

// A known reason why esptool failed, told by its own words.
struct FailureCause {
    std::string_view name;
    std::string_view reason;    // a few words, for one line per attempt or port
    std::string_view happened;  // one sentence for the user; "{port}" stands for the port
    // Case-insensitive substrings of esptool's lines; loose on purpose, since
    // its wording moves between versions.
    std::vector<std::string_view> patterns;

    bool matches(std::string_view line) const;
};

// The known causes, most specific first.
const std::vector<FailureCause>& failure_causes();

// The first cause of the table that a line supports, or nullptr.
const FailureCause* find_failure_cause(const std::vector<std::string>& lines);

// Causes that no esptool line tells: esptool not startable, or not found.
const FailureCause& utility_cause(bool packaged);
const FailureCause& utility_missing_cause(bool packaged);

// What the user can do about a cause, for their platform.
std::string what_to_try(const FailureCause& cause, const HintContext& context);

// What to try when the system lists no serial port at all.
std::string no_ports_hint(const HintContext& context);

}  // namespace flash
