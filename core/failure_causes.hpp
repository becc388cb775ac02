#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace flash {

// A known reason why esptool failed, told by its own words, and what the
// user can do about it.
struct FailureCause {
    std::string_view name;
    std::string_view reason;  // short, for one line per attempt or port
    std::string_view hint;    // the "What to try:" text
    // Case-insensitive substrings of esptool's lines; loose on purpose, since
    // its wording moves between versions.
    std::vector<std::string_view> patterns;

    bool matches(std::string_view line) const;
};

// The known causes, most specific first.
const std::vector<FailureCause>& failure_causes();

// The first cause of the table that a line supports, or nullptr.
const FailureCause* find_failure_cause(const std::vector<std::string>& lines);

// Causes that no esptool line tells: esptool missing, or not startable.
const FailureCause& utility_cause(bool packaged);

// What to try when the system lists no serial port at all.
std::string_view no_ports_hint();

}  // namespace flash
