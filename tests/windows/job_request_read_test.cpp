// A device job's request on its standard input, a Windows pipe that cannot
// be polled: read within its deadline all the same.
#include "job_request.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <thread>

namespace flash_line {
namespace {

JobRequest a_request() {
    JobRequest request;
    request.port = "COM7";
    request.image = "C:\\Firmware\\Dorvane X 2.4.1\\firmware.bin";
    request.log = "dorvane-flash-logs\\20260101T120000Z-COM7.log";
    request.record = "dorvane-flash-logs\\record.sqlite3";
    request.station = "Line 2 / Bench 4";
    return request;
}

TEST(JobRequestOnWindows, ComesWholeOnItsPipeOrNotAtAll) {
    const std::string line = job_request_line(a_request()) + "\n";
    const auto pipe_holding = [&](int (&fds)[2]) {
        ASSERT_EQ(_pipe(fds, 1 << 16, _O_BINARY | _O_NOINHERIT), 0);
        ASSERT_EQ(_write(fds[1], line.data(), static_cast<unsigned>(line.size())), static_cast<int>(line.size()));
    };
    // Nothing comes after a while, its writer still there: the wait ends all the same.
    int fds[2];
    pipe_holding(fds);
    const ReadJobRequest late = receive_job_request(fds[0], std::chrono::milliseconds(200));
    EXPECT_FALSE(late.request);
    EXPECT_EQ(late.error, "the device job's request did not come");
    _close(fds[0]);
    _close(fds[1]);

    // Written in pieces, then its end.
    ASSERT_EQ(_pipe(fds, 1 << 16, _O_BINARY | _O_NOINHERIT), 0);
    std::thread writer([&] {
        for (std::size_t at = 0; at < line.size(); at += 40) {
            const std::string piece = line.substr(at, 40);
            (void)_write(fds[1], piece.data(), static_cast<unsigned>(piece.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        _close(fds[1]);
    });
    const ReadJobRequest read = receive_job_request(fds[0], std::chrono::seconds(20));
    writer.join();
    _close(fds[0]);
    EXPECT_EQ(read.error, "");
    ASSERT_TRUE(read.request);
    EXPECT_EQ(*read.request, a_request());
}

}  // namespace
}  // namespace flash_line
