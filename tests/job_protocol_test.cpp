// What a device job tells the station survives the pipe unchanged.
#include "job_protocol.hpp"

#include <gtest/gtest.h>

namespace flash_line {
namespace {

TEST(JobProtocol, EveryEventRoundTripsThroughItsLine) {
    using Kind = JobEvent::Kind;
    JobEvent verified{Kind::interrupted, {}, {}, true};
    verified.device_verified = true;
    JobEvent again{Kind::serial, "DX 000302"};  // a key may hold a blank
    again.again = true;
    const JobEvent events[] = {
        {Kind::mac, "24:0a:c4:12:34:56"},
        {Kind::step, "app0", "921600"},
        {Kind::step, "erasing", "921 600"},  // a rate from version.json, written as text
        {Kind::step, "probing", ""},
        {Kind::progress, "27.3"},
        {Kind::log_incomplete, "no space left on device"},
        {Kind::start_verdict, "started"},
        {Kind::started_app, "dorvane-x 2.4.1"},
        {Kind::serial, "DX-000302"},
        again,
        {Kind::none},
        {Kind::flashed},
        {Kind::failed, "Verify failed for app1. The controller's flash does not hold the firmware."},
        {Kind::refused, "This controller has no bootloader."},
        {Kind::interrupted, {}, {}, true},
        {Kind::interrupted, {}, {}, false},
        verified,
    };
    for (const auto& event : events) {
        SCOPED_TRACE(encode(event));
        EXPECT_EQ(encode(event).find('\n'), std::string::npos);
        EXPECT_EQ(decode(encode(event)), event);
    }
    // A cause over several lines stays one event.
    EXPECT_EQ(decode(encode({Kind::failed, "first\nsecond"})), (JobEvent{Kind::failed, "first second"}));
    EXPECT_EQ(decode("hello"), std::nullopt);
}

}  // namespace
}  // namespace flash_line
