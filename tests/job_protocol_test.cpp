// What a device job tells the station survives the pipe unchanged.
#include "job_protocol.hpp"

#include <gtest/gtest.h>

namespace flash_line {
namespace {

JobOutcome ended(JobOutcome::Verdict verdict, std::string cause = {}) {
    JobOutcome outcome;
    outcome.verdict = verdict;
    outcome.cause = std::move(cause);
    return outcome;
}

TEST(JobProtocol, EveryEventRoundTripsThroughItsLine) {
    using Kind = JobEvent::Kind;
    using Verdict = JobOutcome::Verdict;
    JobOutcome verified = ended(Verdict::interrupted);
    verified.device_written = true;
    verified.device_verified = true;
    JobOutcome written = ended(Verdict::interrupted);
    written.device_written = true;
    // Every part at once, as a flashed run with device data tells it.
    JobOutcome whole = ended(Verdict::flashed);
    whole.serial = "DX 000302";  // a key may hold a blank
    whole.serial_again = true;
    whole.not_recorded = "database is locked; the values row's claim: disk I/O error";
    whole.start_verdict = "started";
    whole.started_app = "dorvane-x 2.4.1";
    whole.log_incomplete = "no space left on device";
    JobOutcome new_serial = ended(Verdict::failed, "Verify failed for app1.");
    new_serial.serial = "DX-000302";
    JobOutcome used_up = ended(Verdict::refused, "No device values left in values.csv.");
    used_up.values_used_up = true;
    JobOutcome unconfirmed = ended(Verdict::flashed);
    unconfirmed.start_verdict = "unconfirmed";
    JobOutcome not_utf8 = ended(Verdict::failed, std::string("cannot write the log /srv/logs-\xe9t\xe9/x.log"));
    const JobEvent events[] = {
        {Kind::mac, "24:0a:c4:12:34:56"},
        {Kind::step, "app0", "921600"},
        {Kind::step, "erasing", "921 600"},  // a rate from version.json, written as text
        {Kind::step, "probing", ""},
        {Kind::progress, "27.3"},
        JobEvent(whole),
        JobEvent(new_serial),
        JobEvent(unconfirmed),
        JobEvent(ended(Verdict::no_device)),
        JobEvent(ended(Verdict::port_held)),
        JobEvent(ended(Verdict::flashed)),
        JobEvent(ended(Verdict::failed, "Verify failed for app1. The controller's flash does not hold the firmware.")),
        JobEvent(ended(Verdict::refused, "This controller has no bootloader.")),
        JobEvent(used_up),
        JobEvent(written),
        JobEvent(ended(Verdict::interrupted)),
        JobEvent(verified),
        JobEvent(not_utf8),
    };
    for (const auto& event : events) {
        SCOPED_TRACE(encode(event));
        EXPECT_EQ(encode(event).find('\n'), std::string::npos);
        EXPECT_EQ(decode(encode(event)), event);
    }
    // A cause over several lines stays one event.
    EXPECT_EQ(decode(encode(JobEvent(ended(Verdict::failed, "first\nsecond")))),
              JobEvent(ended(Verdict::failed, "first second")));
    EXPECT_EQ(decode("hello"), std::nullopt);
    // An end the station cannot read is no outcome: the job's exit status says how it went.
    for (const char* line : {"end ok", "end refused This controller has no bootloader.", "end {\"verdict\":\"flashed\"}",
                             "end {\"verdict\":\"melted\",\"cause\":\"\"}"}) {
        EXPECT_EQ(decode(line), std::nullopt) << line;
    }
}

}  // namespace
}  // namespace flash_line
