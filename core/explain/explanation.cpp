#include "explain/explanation.hpp"

#include "esptool/child_process.hpp"
#include "report/shown_text.hpp"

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
constexpr std::string_view REFUSED_RATE = "not a baud rate; the tool did not try it";

bool is_blank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

std::optional<std::size_t> last_fatal_line(const std::vector<std::string>& lines) {
    const FailureCause fatal{"", "", "", {FATAL_MARK}};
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
    if (quoted.size() > keep) quoted.erase(quoted.begin(), quoted.end() - static_cast<std::ptrdiff_t>(keep));
    return quoted;
}

const FailureCause* attempt_cause(const EsptoolAttempt& attempt, const HintContext& context) {
    if (attempt.rate_refused || attempt.wait_failed) return nullptr;
    return attempt.started ? find_failure_cause(attempt.lines) : &utility_cause(context.packaged);
}

// One attempt's reason in a few words: a known cause, else esptool's fatal
// line with the system's reason that follows it in parentheses.
std::string attempt_reason(const EsptoolAttempt& attempt, const HintContext& context) {
    if (attempt.rate_refused) return std::string(REFUSED_RATE);
    if (!attempt.started && attempt.spawn_error != 0) {
        return "esptool could not be started: " + spawn_error_text(attempt.spawn_error);
    }
    if (attempt.wait_failed) return "could not wait for esptool";
    if (const FailureCause* cause = attempt_cause(attempt, context)) return std::string(cause->reason);
    if (const auto fatal = last_fatal_line(attempt.lines)) {
        const std::string& line = attempt.lines[*fatal];
        std::string reason = line.substr(std::min(line.size(), line.find(FATAL_MARK) + FATAL_MARK.size()));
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
    if (failed.size() > 1 || any_refused) {
        text += (text.empty() ? "" : "\n") + std::string("Attempts:\n");
        for (const auto& attempt : failed) {
            text += "- baud " + shown_text(attempt.baud()) + ": " + attempt_reason(attempt, context) + "\n";
        }
    }
    return explanation;
}

// Refusals of the file or the device: the message says what; this says why
// it matters and what to do.
FailureExplanation refusal(StopReason reason) {
    switch (reason) {
        case StopReason::firmware_damaged:
            return {"The file was cut short or altered on its way: the controller would not start from it.\n"
                    "Get the file again: a download that was cut short gives this.",
                    {}};
        case StopReason::firmware_changed:
            return {"The firmware file was changed or replaced after it was checked, so the tool stopped rather "
                    "than write bytes it had not checked.\nLeave the file alone until the run ends (a download "
                    "or sync still writing it gives this), then flash again.",
                    {}};
        case StopReason::firmware_whole_flash:
            return {"The file holds a whole flash (bootloader, partition table and application), which does not "
                    "belong in an application slot.\nAsk for the application .bin, not the merged or factory one.",
                    {}};
        case StopReason::firmware_not_application:
            return {"The file is a bootloader or a program that runs from RAM, not an application.\n"
                    "Ask for the application .bin of the firmware.",
                    {}};
        case StopReason::firmware_too_large:
            return {"The file is larger than an application slot of the controller.\n"
                    "Ask for the firmware for this controller.",
                    {}};
        case StopReason::device_other_chip:
            return {"The firmware is built for another chip than the controller's. Nothing was written.\n"
                    "Ask for the firmware for this controller.",
                    {}};
        case StopReason::device_other_revision:
            return {"The firmware needs another revision of the controller's chip. Nothing was written.\n"
                    "Ask for the firmware for this controller.",
                    {}};
        case StopReason::device_no_bootloader:
        case StopReason::device_no_partition_table:
            return {"The controller's flash holds no start-up code the firmware could run on. Nothing was erased or "
                    "written.\nFlash the full factory image (bootloader, partition table and app) first, then "
                    "this update.",
                    {}};
        case StopReason::device_layout_mismatch:
        case StopReason::device_factory_app:
            return {"The controller's partition table is not the Dorvane X layout, so the firmware would not start "
                    "from where it is written. Nothing was erased or written.\nFlash the full factory image for "
                    "this controller first, then this update.",
                    {}};
        case StopReason::start_failed:
            return {"Both slots hold the firmware, but the controller did not start it.\nFlash the full factory "
                    "image for this controller, or ask for the firmware that fits it.",
                    {}};
        case StopReason::start_restarting:
            return {"The controller starts the firmware and restarts, again and again.\nFlashing again will not "
                    "help: send the start-up log in the details to the firmware's makers.",
                    {}};
        case StopReason::start_other_app:
            return {"The controller started another firmware than the one written.\nFlash the full factory image "
                    "for this controller first, then this update.",
                    {}};
        case StopReason::device_flash_encrypted:
            return {"A controller with flash encryption starts only images written encrypted with its own key; "
                    "a plain image would read back as noise and it would restart again and again. Nothing was "
                    "erased or written.\nFlash it with the product's own secured production process (espsecure "
                    "and esptool --encrypt), or use a controller without flash encryption.",
                    {}};
        case StopReason::device_secure_boot_untrusted:
            return {"A controller with secure boot starts only images signed with a key it trusts, and the key "
                    "that signed this image is not one of them. Nothing was erased or written.\nAsk for the image "
                    "signed with this product's key, or sign it with the product's own secure boot key.",
                    {}};
        case StopReason::device_secure_boot_unsigned:
        case StopReason::device_signature_unchecked:
            return {"A controller with secure boot starts only images signed with a key it trusts; it would refuse "
                    "this one and not start. Nothing was erased or written.\nAsk for the image signed with this "
                    "product's key; holding the key, sign it (espsecure sign-data --version 2 --keyfile KEY.pem "
                    "--output signed.bin firmware.bin) and flash the signed image.",
                    {}};
        case StopReason::device_secure_download_mode:
            return {"In Secure Download Mode the controller answers only a few of esptool's commands: its layout "
                    "and security state cannot be read, so nothing was erased or written.\nFlash it with the "
                    "product's secured production process.",
                    {}};
        case StopReason::device_secured:
            return {"esptool erases nothing on a controller whose secure boot or flash encryption is on, and the "
                    "tool could not write this one the way it takes an image. Nothing was written.\nWhere the run "
                    "asked for a full erase (erase_full=True), ask for the package without one; otherwise flash "
                    "the controller with the product's secured production process.",
                    {}};
        case StopReason::device_no_data_partition:
            return {"The controller's partition table has no room for its own data where the template says. "
                    "Nothing was erased or written.\nFlash the full factory image, whose table has that partition, "
                    "or name the partition that holds it (--device-partition).",
                    {}};
        case StopReason::device_values_used_up:
            return {"Every row of the device values file is taken: this controller would leave without its own "
                    "data. Nothing was erased or written.\nAdd rows for further controllers, then start the "
                    "station again.",
                    {}};
        case StopReason::device_flash_too_small:
            return {"The controller's flash is too small for this firmware in both slots. Nothing was written.\n"
                    "Ask for the firmware for this controller.",
                    {}};
        case StopReason::set_refused:
            return {"The set is not the product's whole flash as this tool can write it. Nothing was written.\n"
                    "Build it again (idf.py build) and give the build folder, its flasher_args.json, or the "
                    "image esptool merge-bin makes of it.",
                    {}};
        case StopReason::set_signed_bootloader:
            return {"A signed bootloader turns secure boot on at its first start, for good; this tool does not "
                    "provision secure products yet. Nothing was written.\nProvision them with the product's own "
                    "secured process, or give a set built without secure boot.",
                    {}};
        case StopReason::device_secured_for_set:
            return {"A controller with secure boot or flash encryption on starts only a bootloader made for it; "
                    "a plain one would leave it unable to start. Nothing was erased or written.\nGive it an app "
                    "update (the application .bin, signed where secure boot is on) instead of the whole set.",
                    {}};
        default:
            return {};
    }
}

}  // namespace

FailureExplanation explain_failure(StopReason reason, const std::vector<EsptoolAttempt>& attempts,
                                   const HintContext& context) {
    if (reason == StopReason::no_ports) return {"The system lists no serial port.\n" + no_ports_hint(context), {}};
    if (reason == StopReason::utility_missing) {
        return {summary_of({{&utility_missing_cause(context.packaged), ""}}, context), {}};
    }
    if (reason != StopReason::no_device && reason != StopReason::step_failed && reason != StopReason::verify_failed &&
        reason != StopReason::layout_read_failed && reason != StopReason::security_read_failed) {
        return refusal(reason);
    }

    // The step that failed: the attempts after the last one that succeeded.
    const auto last_success = std::find_if(attempts.rbegin(), attempts.rend(),
                                           [](const EsptoolAttempt& a) { return a.started && a.status == 0; });
    const std::vector<EsptoolAttempt> failed(last_success.base(), attempts.end());
    if (failed.empty()) return {};
    if (reason == StopReason::no_device) return probed_ports(failed, context);
    return failed_step(failed, context);
}

}  // namespace flash
