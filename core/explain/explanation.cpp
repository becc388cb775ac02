/*
 * Turns a stopped run into a short summary for the user and longer details. Depending on the stop
 * reason the result is a no-ports hint, the missing-utility cause, the reason's own words, a list
 * of probed ports with each one's last answer, or esptool's quoted lines with a list of attempts.
 * For reasons told by attempts, only those after the last started attempt with status 0 are looked
 * at. Causes found in the lines pick the summary's sentences and hints.
 */
#include "explain/explanation.hpp"

#include "esptool/child_process.hpp"
#include "report/shown_text.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace flash {

namespace {

constexpr std::string_view FATAL_MARK = "A fatal error occurred: ";
// The quoted window: one line before its anchor and three after the later of anchor and fatal
// line.
constexpr std::size_t CONTEXT_BEFORE = 1;
constexpr std::size_t CONTEXT_AFTER = 3;
constexpr std::size_t MAX_QUOTED = 12;
constexpr std::size_t LINES_WITHOUT_FATAL = 6;
constexpr std::string_view REFUSED_RATE = "not a baud rate; the tool did not try it";

bool is_blank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

std::optional<std::size_t> last_fatal_line(const std::vector<std::string>& lines) {
    // Reuses FailureCause matching, so the mark is found case-insensitively anywhere in a line; it
    // ends in a space, so the whole-number rule never applies.
    const FailureCause fatal{"", "", "", {FATAL_MARK}};
    // Scans from the end so the last fatal line wins; i-- > 0 also makes an empty list return
    // nullopt.
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (fatal.matches(lines[i])) return i;
    }
    return std::nullopt;
}

// esptool's own explanation: its fatal line with the lines that explain it
// (the system's reason after it; a verify's mismatch line or a chip warning
// before it), or, without a fatal line, its last lines.
std::vector<std::string> quoted_lines(const std::vector<std::string>& lines, const FailureCause* cause) {
    const auto fatal = last_fatal_line(lines);
    std::optional<std::size_t> anchor = fatal;
    if (cause) {
        // The anchor moves to the first line the cause matches before the fatal line, or anywhere
        // when there is none, so a mismatch line or warning that came earlier starts the window.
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
    const std::size_t keep = anchor ? MAX_QUOTED : LINES_WITHOUT_FATAL;
    // Trims from the front, keeping the lines nearest the end: 15 unanchored lines left after
    // blank collapsing keep their last six.
    if (quoted.size() > keep) quoted.erase(quoted.begin(), quoted.end() - static_cast<std::ptrdiff_t>(keep));
    return quoted;
}

const FailureCause* attempt_cause(const EsptoolAttempt& attempt, const HintContext& context) {
    // A refused rate or failed wait has no cause; an unstarted esptool is the utility cause; a
    // started one is judged by its lines.
    if (attempt.rate_refused || attempt.wait_failed) return nullptr;
    return attempt.started ? find_failure_cause(attempt.lines) : &utility_cause(context.packaged);
}

// One attempt's reason in a few words: a known cause, else esptool's fatal
// line with the system's reason that follows it in parentheses.
std::string attempt_reason(const EsptoolAttempt& attempt, const HintContext& context) {
    if (attempt.rate_refused) return std::string(REFUSED_RATE);
    // With no recorded error number an unstarted attempt falls through, unless its wait failed, to
    // the utility cause's reason below.
    if (!attempt.started && attempt.spawn_error != 0) {
        return "esptool could not be started: " + spawn_error_text(attempt.spawn_error);
    }
    if (attempt.wait_failed) return "could not wait for esptool";
    if (const FailureCause* cause = attempt_cause(attempt, context)) return std::string(cause->reason);
    if (const auto fatal = last_fatal_line(attempt.lines)) {
        const std::string& line = attempt.lines[*fatal];
        std::string reason = line.substr(std::min(line.size(), line.find(FATAL_MARK) + FATAL_MARK.size()));
        // A next line starting with "(" is taken as the system's reason: "A fatal error occurred:
        // X" followed by "(Y)" gives "X (Y)".
        if (*fatal + 1 < attempt.lines.size() && attempt.lines[*fatal + 1].starts_with("(")) {
            reason += " " + attempt.lines[*fatal + 1];
        }
        return reason;
    }
    if (attempt.status < 0) return "esptool ended by signal " + std::to_string(-attempt.status);
    return "esptool ended with status " + std::to_string(attempt.status);
}

std::string with_port(std::string_view sentence, const std::string& ports) {
    std::string text(sentence);
    // Only the first "{port}" is replaced; ports may already hold several names joined by " and ".
    if (const auto at = text.find("{port}"); at != std::string::npos) text.replace(at, 6, ports);
    return text;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : std::string(separator)) + part;
    return text;
}

// "{happened}\n{what to try}", each cause once, with every port it was seen on.
std::string summary_of(const std::vector<std::pair<const FailureCause*, std::string>>& seen,
                       const HintContext& context) {
    // Parallel lists keyed by cause address, in first-seen order; entries without a cause are
    // dropped. Seen (busy, A), (busy, B), (permission, A) gives busy on "A and B" and permission
    // on "A".
    std::vector<const FailureCause*> causes;
    std::vector<std::vector<std::string>> ports;
    for (const auto& [cause, port] : seen) {
        if (!cause) continue;
        const auto it = std::find(causes.begin(), causes.end(), cause);
        if (it == causes.end()) {
            causes.push_back(cause);
            ports.push_back({port});
        } else {
            ports[static_cast<std::size_t>(it - causes.begin())].push_back(port);
        }
    }
    if (causes.empty()) return {};
    std::vector<std::string> happened, hints;
    for (std::size_t i = 0; i < causes.size(); ++i) {
        happened.push_back(with_port(causes[i]->happened, shown_text(joined(ports[i], " and "))));
        const std::string hint = what_to_try(*causes[i], context);
        // Hints are kept once by text, so two causes with the same advice show it once.
        if (!hint.empty() && std::find(hints.begin(), hints.end(), hint) == hints.end()) hints.push_back(hint);
    }
    return joined(happened, " ") + (hints.empty() ? "" : "\n" + joined(hints, " "));
}

FailureExplanation probed_ports(const std::vector<EsptoolAttempt>& probes, const HintContext& context) {
    std::vector<std::string> order;
    for (const auto& probe : probes) {
        if (std::find(order.begin(), order.end(), probe.port()) == order.end()) {
            order.push_back(probe.port());
        }
    }
    std::string details = "Probed ports (the answer of each one's last probe):\n";
    std::vector<std::pair<const FailureCause*, std::string>> seen;
    for (const auto& port : order) {
        // Always found, since the port came from these probes; only its last probe is reported and
        // judged.
        const auto last = std::find_if(probes.rbegin(), probes.rend(),
                                       [&](const EsptoolAttempt& a) { return a.port() == port; });
        details += "- " + shown_text(port) + ": " + attempt_reason(*last, context) + "\n";
        seen.emplace_back(attempt_cause(*last, context), port);
    }
    return {summary_of(seen, context), details};
}

FailureExplanation failed_step(const std::vector<EsptoolAttempt>& failed, const HintContext& context) {
    // What esptool said is quoted from the last attempt that reached it.
    const auto last_tried = std::find_if(failed.rbegin(), failed.rend(),
                                         [](const EsptoolAttempt& a) { return !a.rate_refused; });
    FailureExplanation explanation;
    std::string& text = explanation.details;
    if (last_tried == failed.rend()) {
        explanation.summary =
            "No rate of the configuration reached the device: the tool took none of them for a baud rate.\n"
            "Write the rates in baud_try of version.json as plain numbers, such as 921600.";
    } else {
        const EsptoolAttempt& last = *last_tried;
        const FailureCause* cause = attempt_cause(last, context);
        explanation.summary = summary_of({{cause, last.port()}}, context);
        if (last.started) {
            const auto quoted = quoted_lines(last.lines, cause);
            const std::string baud = last.baud();
            text += "esptool said" + (baud.empty() ? std::string() : " (baud " + shown_text(baud) + ")") + ":\n";
            if (quoted.empty()) text += "  (nothing)\n";
            for (const auto& line : quoted) text += (line.empty() ? "" : "  ") + line + "\n";
        } else {
            text += (last.spawn_error != 0 ? "esptool could not be started: " + spawn_error_text(last.spawn_error)
                                           : std::string("esptool could not be started")) +
                    ".\n";
        }
    }
    const bool any_refused =
        std::any_of(failed.begin(), failed.end(), [](const EsptoolAttempt& a) { return a.rate_refused; });
    // The attempt list adds something only when there were several attempts or a refusal to show.
    if (failed.size() > 1 || any_refused) {
        text += (text.empty() ? "" : "\n") + std::string("Attempts:\n");
        for (const auto& attempt : failed) {
            text += "- baud " + shown_text(attempt.baud()) + ": " + attempt_reason(attempt, context) + "\n";
        }
    }
    return explanation;
}

// Refusals of the file or the device: the message says what; the reason's
// words say why it matters and what to do.
FailureExplanation refusal(StopReason reason) {
    const StopReasonFacts& facts = stop_reason_facts(reason);
    if (facts.told != StopTold::by_words) return {};
    return {std::string(facts.words) + "\n" + facts.what_to_do, {}};
}

}  // namespace

FailureExplanation explain_failure(StopReason reason, const std::vector<EsptoolAttempt>& attempts,
                                   const HintContext& context) {
    if (reason == StopReason::no_ports) return {"The system lists no serial port.\n" + no_ports_hint(context), {}};
    if (reason == StopReason::utility_missing) {
        return {summary_of({{&utility_missing_cause(context.packaged), ""}}, context), {}};
    }
    // Reasons not told by attempts go to refusal, which is empty unless the reason is told by
    // words.
    if (stop_reason_facts(reason).told != StopTold::by_attempts) return refusal(reason);

    // The step that failed: the attempts after the last one that succeeded.
    const auto last_success = std::find_if(attempts.rbegin(), attempts.rend(),
                                           [](const EsptoolAttempt& a) { return a.started && a.status == 0; });
    // base() of the found reverse iterator points one past the success; with none, rend().base()
    // is begin. Attempts [fail, ok, fail, fail] leave the last two.
    const std::vector<EsptoolAttempt> failed(last_success.base(), attempts.end());
    // Nothing failed after the last success, so nothing is explained.
    if (failed.empty()) return {};
    // For no_device the failed attempts are probes, so each port's last answer is listed rather
    // than one attempt quoted.
    if (reason == StopReason::no_device) return probed_ports(failed, context);
    return failed_step(failed, context);
}

}  // namespace flash
