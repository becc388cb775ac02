// What the station asks of a device job reaches it whole, and a request the
// job cannot read is refused rather than guessed at.
#include "job_request.hpp"

#include "platform/pipe.hpp"
#include "platform/unique_fd.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace flash_line {
namespace {

// Every field is filled, optional parts included, with text that tests the line's escaping: a port
// holding a space and double quotes, a central string with single quotes and an escaped quote, and
// a station name with a slash.
JobRequest every_part() {
    JobRequest request;
    request.port = "/dev/serial/by-id/usb-Silicon_Labs_CP2102 \"1\"";
    request.image = "/srv/firmware/dorvane-x-2.4.1";
    request.log = "dorvane-flash-logs/20260101T120000Z-_dev_ttyUSB0.log";
    request.record = "dorvane-flash-logs/record.sqlite3";
    request.boot_check = false;
    request.chain = false;
    DeviceDataOptions data;
    data.template_path = "nvs-template.csv";
    data.values_path = "values/batch-7.csv";
    data.partition = "factory_nvs";
    data.key_column = "serial";
    data.leases_record = "dorvane-flash-logs/record.sqlite3";
    data.new_values = true;
    request.device_data = data;
    // The password's "Fl00r" is what the last check of OneItCannotReadIsRefusedWithoutShowingIt
    // looks for, so it must appear nowhere else in the line.
    request.central = "host=db.factory password='Sh0p Fl00r\\'s' user=line";
    request.station = "Line 2 / Bench 4";
    return request;
}

TEST(JobRequest, EveryPartRoundTripsThroughOneLine) {
    // Device data and central are left unset, so absent optionals round-trip as well as filled
    // ones.
    JobRequest bare;  // no device data, no central record, the defaults
    bare.port = "/dev/ttyUSB0";
    bare.image = "fw.bin";
    bare.log = "x.log";
    bare.record = "record.sqlite3";
    // Device data stays present but its value fields are emptied and central is reset, so empty
    // strings and a reset optional must both come back exactly as sent.
    JobRequest data_without_values = every_part();
    data_without_values.device_data->values_path.clear();
    data_without_values.device_data->key_column.clear();
    data_without_values.device_data->leases_record.clear();
    data_without_values.device_data->new_values = false;
    data_without_values.central.reset();
    data_without_values.station.clear();
    // These bytes are not valid UTF-8 and must come back byte for byte; the error cases below show
    // that a field can be carried as an object holding hex digits.
    JobRequest not_utf8 = every_part();  // a name is bytes
    not_utf8.image = std::string("/srv/fw-\xe9t\xe9\xff.bin");
    not_utf8.device_data->template_path = std::string("mod\xe8le.csv");
    // An empty central string must read back as present and empty, not as no central record.
    JobRequest empty_central = every_part();
    empty_central.central = "";
    for (const JobRequest& request : {every_part(), bare, data_without_values, not_utf8, empty_central}) {
        const std::string line = job_request_line(request);
        SCOPED_TRACE(line);
        // The request is one line on its descriptor, so no field may put a newline into it.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        const ReadJobRequest read = read_job_request(line);
        EXPECT_EQ(read.error, "");
        ASSERT_TRUE(read.request);
        EXPECT_EQ(*read.request, request);
    }
}

TEST(JobRequest, OneItCannotReadIsRefusedWithoutShowingIt) {
    const std::string whole = job_request_line(every_part());
    // If the part is missing, the test flags it here, so a changed encoding fails visibly instead
    // of as an error mismatch.
    const auto without = [&](const std::string& part) {
        std::string line = whole;
        const auto at = line.find(part);
        EXPECT_NE(at, std::string::npos) << part;
        return line.erase(at, part.size());
    };
    const auto replaced = [&](const std::string& part, const std::string& by) {
        std::string line = whole;
        return line.replace(line.find(part), part.size(), by);
    };
    // "no JSON" byte positions count from one. The empty line fails at byte 1. The line missing
    // its final character fails at byte whole.size(), one past its last byte.
    const struct {
        std::string line, error;
    } cases[] = {
        {"", "the device job's request is no JSON (at byte 1)"},
        {"--device-run /dev/ttyUSB0 x.log fw.bin 3 boot-check record.sqlite3 host", "the device job's request is no JSON (at byte 2)"},
        {whole.substr(0, whole.size() - 1), "the device job's request is no JSON (at byte " + std::to_string(whole.size()) + ")"},
        {"[\"/dev/ttyUSB0\"]", "the device job's request is no JSON object"},
        {without("\"boot_check\":false,"),
         "the device job's request cannot be read: [json.exception.out_of_range.403] key 'boot_check' not found"},
        {replaced("\"chain\":false", "\"chain\":\"no\""),
         "the device job's request cannot be read: [json.exception.type_error.302] type must be boolean, but is string"},
        {replaced("\"port\":\"", "\"port\":{\"hex\":\"4\"},\"x\":\""),
         "the device job's request cannot be read: \"port\" holds an odd count of hex digits"},
        {replaced("\"port\":\"", "\"port\":{\"hex\":\"zz\"},\"x\":\""),
         "the device job's request cannot be read: \"port\" holds a hex digit that is none"},
        {replaced("\"new_values\":true", "\"new_values\":1"),
         "the device job's request cannot be read: [json.exception.type_error.302] type must be boolean, but is number"},
        {without(",\"partition\":\"factory_nvs\""),
         "the device job's request cannot be read: [json.exception.out_of_range.403] key 'partition' not found"},
    };
    // Each bad line must give no request and exactly the expected error. This covers bad JSON, a
    // non-object, missing keys, wrong types, an odd hex count ("4") and non-hex digits ("zz").
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const ReadJobRequest read = read_job_request(c.line);
        EXPECT_FALSE(read.request);
        EXPECT_EQ(read.error, c.error);
    }
    // A request cut short just after its password: the parser's own words would quote it.
    const std::string cut = whole.substr(0, whole.find("Fl00r") + 5);
    // The line is cut right after "Fl00r" (its position plus its 5 characters), inside a JSON
    // string; the error must not echo the password.
    const ReadJobRequest read = read_job_request(cut);
    EXPECT_FALSE(read.request);
    EXPECT_EQ(read.error.find("Fl00r"), std::string::npos) << read.error;
}

TEST(JobRequest, ComesWholeOnItsDescriptorOrNotAtAll) {
    int fds[2];
    ASSERT_TRUE(flash::open_pipe(fds, false));
    flash::UniqueFd read_end(fds[0]), write_end(fds[1]);
    const std::string line = job_request_line(every_part()) + "\n";
    // The whole line, newline included, is already in the pipe. Yet with the writer still open,
    // the receiver gives up after 100 ms, so it waits for end of file rather than for a newline.
    ASSERT_EQ(::write(write_end.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // Nothing comes after a while, its writer still there: the wait ends all the same.
    const ReadJobRequest late = receive_job_request(read_end.get(), std::chrono::milliseconds(100));
    EXPECT_FALSE(late.request);
    EXPECT_EQ(late.error, "the device job's request did not come");

    // A fresh pipe, since the first read may have taken the line.
    ASSERT_TRUE(flash::open_pipe(fds, false));
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    ASSERT_EQ(::write(write_end.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // Closing the writer gives end of file, so the receive can finish well within its 10-second
    // limit.
    write_end.reset();
    const ReadJobRequest read = receive_job_request(read_end.get(), std::chrono::seconds(10));
    EXPECT_EQ(read.error, "");
    ASSERT_TRUE(read.request);
    EXPECT_EQ(*read.request, every_part());
}

}  // namespace
}  // namespace flash_line
