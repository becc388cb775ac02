#pragma once

#include "device_data.hpp"
#include "line_options.hpp"
#include "newest_request_thread.hpp"

#include <cstdint>
#include <functional>

namespace flash_gui {

// The device values rows left, counted again after a run on a thread of its
// own: the record may be busy with a job's row for as long as its busy
// timeout, and the window's thread never waits on it. Each request carries
// the number the window gave it; only the newest request is read, and its
// answer goes to `done` on the reader's thread with that number.
class RowsLeftReader {
public:
    struct Answer {
        std::uint64_t asked = 0;
        flash_line::StationDeviceData data;
    };
    // Its end waits for a read under way (at most the record's busy
    // timeout), skipping any that has not begun.
    explicit RowsLeftReader(std::function<void(Answer)> done);

    // The files as `options` name them, read without building their rows.
    void request(std::uint64_t asked, flash_line::LineOptions options, unsigned image_chip_id);

private:
    struct Request {
        std::uint64_t asked = 0;
        flash_line::LineOptions options;
        unsigned image_chip_id = 0;
    };
    NewestRequestThread<Request> thread_;
};

}  // namespace flash_gui
