#include "job_protocol.hpp"

#include <algorithm>

namespace flash_line {

namespace {

std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

}  // namespace

std::string encode(const JobEvent& event) {
    switch (event.kind) {
        case JobEvent::Kind::mac:
            return "mac " + one_line(event.text);
        case JobEvent::Kind::step:
            return "step " + one_line(event.text) + " " + (event.baud.empty() ? "-" : one_line(event.baud));
        case JobEvent::Kind::progress:
            return "progress " + one_line(event.text);
        case JobEvent::Kind::log_incomplete:
            return "log-incomplete " + one_line(event.text);
        case JobEvent::Kind::not_recorded:
            return "not-recorded " + one_line(event.text);
        case JobEvent::Kind::start_verdict:
            return "start " + one_line(event.text);
        case JobEvent::Kind::started_app:
            return "started " + one_line(event.text);
        case JobEvent::Kind::serial:
            return std::string(event.again ? "serial again " : "serial new ") + one_line(event.text);
        case JobEvent::Kind::none:
            return "none";
        case JobEvent::Kind::flashed:
            return "end ok";
        case JobEvent::Kind::failed:
            return "end failed " + one_line(event.text);
        case JobEvent::Kind::refused:
            return "end refused " + one_line(event.text);
        case JobEvent::Kind::interrupted:
            if (event.device_verified) return "end interrupted verified";
            return event.device_written ? "end interrupted written" : "end interrupted unwritten";
    }
    return "none";
}

std::optional<JobEvent> decode(const std::string& line) {
    const auto space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    using Kind = JobEvent::Kind;
    if (word == "mac") return JobEvent{Kind::mac, rest};
    if (word == "step") {
        // Step names have no blank; a rate from version.json may.
        const auto blank = rest.find(' ');
        if (blank == std::string::npos) return JobEvent{Kind::step, rest};
        const std::string baud = rest.substr(blank + 1);
        return JobEvent{Kind::step, rest.substr(0, blank), baud == "-" ? std::string() : baud};
    }
    if (word == "progress") return JobEvent{Kind::progress, rest};
    if (word == "log-incomplete") return JobEvent{Kind::log_incomplete, rest};
    if (word == "not-recorded") return JobEvent{Kind::not_recorded, rest};
    if (word == "start") return JobEvent{Kind::start_verdict, rest};
    if (word == "started") return JobEvent{Kind::started_app, rest};
    if (word == "serial" && (rest.starts_with("new ") || rest.starts_with("again "))) {
        JobEvent serial{Kind::serial, rest.substr(rest.find(' ') + 1)};
        serial.again = rest.starts_with("again ");
        return serial;
    }
    if (line == "none") return JobEvent{Kind::none};
    if (line == "end ok") return JobEvent{Kind::flashed};
    if (word == "end" && rest.starts_with("failed")) {
        return JobEvent{Kind::failed, rest.size() > 7 ? rest.substr(7) : std::string("failed")};
    }
    if (word == "end" && rest.starts_with("refused")) {
        return JobEvent{Kind::refused, rest.size() > 8 ? rest.substr(8) : std::string("refused")};
    }
    if (rest == "interrupted written") return JobEvent{Kind::interrupted, {}, {}, true};
    if (rest == "interrupted unwritten") return JobEvent{Kind::interrupted, {}, {}, false};
    if (rest == "interrupted verified") {
        JobEvent verified{Kind::interrupted, {}, {}, true};
        verified.device_verified = true;
        return verified;
    }
    return std::nullopt;
}

}  // namespace flash_line
