/*
 * Turns a device job's events into single text lines and back. `encode` writes a keyword and its
 * text, with the final outcome as a JSON object. `decode` splits on the first blank and, for
 * `end`, reads the JSON back field by field. Texts are flattened to one line, so each line stays
 * exactly one event. String fields are written with bytes_value and read back with bytes_of.
 */
#include "job_protocol.hpp"

#include "json_bytes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace flash_line {

namespace {

using nlohmann::json;
using Verdict = JobOutcome::Verdict;

// Only '\n' becomes a blank; a carriage return is kept as it is.
std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// Both directions use this one table, so every name written is a name the reader knows;
// `outcome_json` falls back to "failed" for a verdict not listed.
constexpr std::array<std::pair<Verdict, const char*>, 6> VERDICT_NAMES{{
    {Verdict::flashed, "flashed"},
    {Verdict::failed, "failed"},
    {Verdict::refused, "refused"},
    {Verdict::interrupted, "interrupted"},
    {Verdict::no_device, "no-device"},
    {Verdict::port_held, "port-held"},
}};

std::string outcome_json(const JobOutcome& outcome) {
    const char* verdict = "failed";
    for (const auto& [value, name] : VERDICT_NAMES) {
        if (value == outcome.verdict) verdict = name;
    }
    const json line{{"verdict", verdict},
                    {"cause", bytes_value(one_line(outcome.cause))},
                    {"device_written", outcome.device_written},
                    {"device_verified", outcome.device_verified},
                    {"values_used_up", outcome.values_used_up},
                    {"serial", bytes_value(one_line(outcome.serial))},
                    {"serial_again", outcome.serial_again},
                    {"not_recorded", bytes_value(one_line(outcome.not_recorded))},
                    {"start_verdict", bytes_value(one_line(outcome.start_verdict))},
                    {"started_app", bytes_value(one_line(outcome.started_app))},
                    {"log_incomplete", bytes_value(one_line(outcome.log_incomplete))}};
    return line.dump();
}

std::optional<JobOutcome> outcome_of(const std::string& text) {
    try {
        const json object = json::parse(text);
        JobOutcome outcome;
        // Every field must be there: `at` throws on a missing key and `get` throws on a wrong
        // type, and the catch below turns both into no outcome.
        const std::string verdict = object.at("verdict").get<std::string>();
        const auto named = std::find_if(VERDICT_NAMES.begin(), VERDICT_NAMES.end(),
                                        [&](const auto& entry) { return verdict == entry.second; });
        // An unknown verdict name makes the whole line no event rather than a guessed verdict.
        if (named == VERDICT_NAMES.end()) return std::nullopt;
        outcome.verdict = named->first;
        outcome.cause = bytes_of(object, "cause");
        outcome.device_written = object.at("device_written").get<bool>();
        outcome.device_verified = object.at("device_verified").get<bool>();
        outcome.values_used_up = object.at("values_used_up").get<bool>();
        outcome.serial = bytes_of(object, "serial");
        outcome.serial_again = object.at("serial_again").get<bool>();
        outcome.not_recorded = bytes_of(object, "not_recorded");
        outcome.start_verdict = bytes_of(object, "start_verdict");
        outcome.started_app = bytes_of(object, "started_app");
        outcome.log_incomplete = bytes_of(object, "log_incomplete");
        return outcome;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string encode(const JobEvent& event) {
    switch (event.kind) {
        case JobEvent::Kind::mac:
            return "mac " + one_line(event.text);
        case JobEvent::Kind::step:
            // An empty baud is sent as "-" so the line always has both parts; `decode` turns "-"
            // back into an empty baud.
            return "step " + one_line(event.text) + " " + (event.baud.empty() ? "-" : one_line(event.baud));
        case JobEvent::Kind::progress:
            return "progress " + one_line(event.text);
        case JobEvent::Kind::ended:
            return "end " + outcome_json(event.outcome);
    }
    return {};
}

std::optional<JobEvent> decode(const std::string& line) {
    const auto space = line.find(' ');
    const std::string word = line.substr(0, space);
    // A line with no blank is all keyword: "mac" alone gives a mac event with empty text.
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    using Kind = JobEvent::Kind;
    if (word == "mac") return JobEvent{Kind::mac, rest};
    if (word == "step") {
        // Step names have no blank; a rate from version.json may.
        const auto blank = rest.find(' ');
        // A step name with nothing after it gets an empty baud.
        if (blank == std::string::npos) return JobEvent{Kind::step, rest};
        const std::string baud = rest.substr(blank + 1);
        // For "step app0 115200 fast", the step is "app0" and the baud is "115200 fast".
        return JobEvent{Kind::step, rest.substr(0, blank), baud == "-" ? std::string() : baud};
    }
    if (word == "progress") return JobEvent{Kind::progress, rest};
    if (word == "end") {
        // An `end` line whose JSON cannot be read falls through to none, like an unknown keyword.
        if (std::optional<JobOutcome> outcome = outcome_of(rest)) return JobEvent{std::move(*outcome)};
    }
    return std::nullopt;
}

}  // namespace flash_line
