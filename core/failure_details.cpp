/*
 * Builds the support text shown under a failed run's message from that run's esptool attempts.
 * failure_details first answers the two messages that need no esptool output, then keeps only the
 * attempts after the last successful one as the failed step. For the no-device message it lists
 * each probed port's last answer; otherwise it quotes esptool's lines around its fatal error,
 * lists each baud attempt and adds the matched cause's hint. Causes come from the table in
 * failure_causes.cpp, and an attempt that never started maps to the utility cause.
 */
#include "failure_details.hpp"

#include "failure_causes.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace flash {

namespace {

constexpr std::string_view FATAL_MARK = "A fatal error occurred: ";
constexpr std::size_t CONTEXT_BEFORE = 1;
constexpr std::size_t CONTEXT_AFTER = 3;
constexpr std::size_t MAX_QUOTED = 12;
constexpr std::size_t LINES_WITHOUT_FATAL = 6;

bool is_blank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

// Reuses FailureCause::matches with the mark as its only pattern to get the case-insensitive
// search. The backward loop returns the last match, and `i-- > 0` stops cleanly on an empty list
// without wrapping below zero.
std::optional<std::size_t> last_fatal_line(const std::vector<std::string>& lines) {
    const FailureCause fatal{"", "", "", {FATAL_MARK}};
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (fatal.matches(lines[i])) return i;
    }
    return std::nullopt;
}

// esptool's own explanation: its fatal line, from the first line that shows
// the cause when that comes earlier (a verify's mismatch line), with a few
// lines of context; without a fatal line, its last lines.
std::vector<std::string> quoted_lines(const std::vector<std::string>& lines, const FailureCause* cause) {
    const auto fatal = last_fatal_line(lines);
    std::optional<std::size_t> anchor = fatal;
    if (cause) {
        // Looks for the cause's first line only before the fatal line when one exists, so an
        // earlier line such as a verify mismatch becomes the anchor.
        for (std::size_t i = 0; i < lines.size() && (!fatal || i < *fatal); ++i) {
            if (cause->matches(lines[i])) {
                anchor = i;
                break;
            }
        }
    }
    std::size_t begin = 0, end = lines.size();
    if (anchor) {
        begin = *anchor > CONTEXT_BEFORE ? *anchor - CONTEXT_BEFORE : 0;
        end = std::min(lines.size(), std::max(*anchor, fatal.value_or(*anchor)) + CONTEXT_AFTER + 1);
    }
    std::vector<std::string> quoted;
    for (std::size_t i = begin; i < end; ++i) {
        // One blank line at most between two, none at either end.
        if (is_blank(lines[i]) && (quoted.empty() || is_blank(quoted.back()))) continue;
        quoted.push_back(lines[i]);
    }
    while (!quoted.empty() && is_blank(quoted.back())) quoted.pop_back();
    // Trims from the front, keeping the lines nearest the failure: at most 12 around an anchor, or
    // the last 6 of the whole output when neither a cause line nor a fatal line exists.
    const std::size_t keep = anchor ? MAX_QUOTED : LINES_WITHOUT_FATAL;
    if (quoted.size() > keep) quoted.erase(quoted.begin(), quoted.end() - static_cast<std::ptrdiff_t>(keep));
    return quoted;
}

// One attempt's reason in a few words.
std::string attempt_reason(const EsptoolAttempt& attempt, bool packaged) {
    // Preference order: unstarted, known cause, esptool's own fatal text, then the raw exit
    // status.
    if (!attempt.started) return std::string(utility_cause(packaged).reason);
    if (const FailureCause* cause = find_failure_cause(attempt.lines)) return std::string(cause->reason);
    if (const auto fatal = last_fatal_line(attempt.lines)) {
        const std::string& line = attempt.lines[*fatal];
        return line.substr(std::min(line.size(), line.find(FATAL_MARK) + FATAL_MARK.size()));
    }
    // A negative status carries the signal number: -9 gives "esptool ended by signal 9".
    if (attempt.status < 0) return "esptool ended by signal " + std::to_string(-attempt.status);
    return "esptool ended with status " + std::to_string(attempt.status);
}

// An unstarted attempt always gets the utility cause; a started one may get nullptr.
const FailureCause* attempt_cause(const EsptoolAttempt& attempt, bool packaged) {
    return attempt.started ? find_failure_cause(attempt.lines) : &utility_cause(packaged);
}

// Empty for no cause, so callers may append the result unconditionally.
std::string what_to_try(const FailureCause* cause) {
    return cause ? "What to try: " + std::string(cause->hint) + "\n" : std::string();
}

std::string probed_ports(const std::vector<EsptoolAttempt>& probes, bool packaged) {
    std::vector<std::string> order;
    for (const auto& probe : probes) {
        // Collects each port once, in the order first probed.
        if (std::find(order.begin(), order.end(), probe.option("--port")) == order.end()) {
            order.push_back(probe.option("--port"));
        }
    }
    std::string text = "Probed ports (the answer of each one's last probe):\n";
    for (const auto& port : order) {
        // The reverse search always finds a probe, since every port in `order` came from `probes`.
        // Example: probes A, B, A give a line for A from its second probe, then one for B.
        const auto last = std::find_if(probes.rbegin(), probes.rend(),
                                       [&](const EsptoolAttempt& a) { return a.option("--port") == port; });
        text += "- " + port + ": " + attempt_reason(*last, packaged) + "\n";
        if (const FailureCause* cause = attempt_cause(*last, packaged)) {
            text += "  What to try: " + std::string(cause->hint) + "\n";
        }
    }
    return text;
}

// Needs a non-empty `failed`, which failure_details ensures; the quote and the hint come from its
// last attempt only.
std::string failed_step(const std::vector<EsptoolAttempt>& failed, bool packaged) {
    const EsptoolAttempt& last = failed.back();
    const FailureCause* cause = attempt_cause(last, packaged);
    std::string text;
    if (last.started) {
        const auto quoted = quoted_lines(last.lines, cause);
        const std::string baud = last.option("--baud");
        text += "esptool said" + (baud.empty() ? std::string() : " (baud " + baud + ")") + ":\n";
        if (quoted.empty()) text += "  (nothing)\n";
        // Blank lines stay unindented so separators carry no trailing spaces.
        for (const auto& line : quoted) text += (line.empty() ? "" : "  ") + line + "\n";
    } else {
        text += "esptool could not be started.\n";
    }
    if (failed.size() > 1) {
        text += "\nAttempts:\n";
        for (const auto& attempt : failed) {
            text += "- baud " + attempt.option("--baud") + ": " + attempt_reason(attempt, packaged) + "\n";
        }
    }
    if (cause) text += "\n" + what_to_try(cause);
    return text;
}

}  // namespace

std::string failure_details(const std::string& message, const std::vector<EsptoolAttempt>& attempts,
                            bool packaged) {
    // These two messages are told by their prefix alone; the attempts are ignored.
    if (message.starts_with("No serial ports detected.")) return "What to try: " + std::string(no_ports_hint()) + "\n";
    if (message.starts_with("Flashing utility not found")) return what_to_try(&utility_cause(packaged));

    // The step that failed: the attempts after the last one that succeeded.
    const auto last_success = std::find_if(attempts.rbegin(), attempts.rend(),
                                           [](const EsptoolAttempt& a) { return a.started && a.status == 0; });
    // base() of the reverse iterator points just past the last success, or at the start when none
    // succeeded. Example: ok, fail, fail leaves the two failures; a run whose last attempt
    // succeeded leaves none, so nothing is added.
    const std::vector<EsptoolAttempt> failed(last_success.base(), attempts.end());
    if (failed.empty()) return {};
    if (message == "No ESP device found on detected ports.") return probed_ports(failed, packaged);
    return failed_step(failed, packaged);
}

}  // namespace flash
