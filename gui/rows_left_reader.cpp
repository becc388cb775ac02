#include "rows_left_reader.hpp"

#include <utility>

namespace flash_gui {

RowsLeftReader::RowsLeftReader(std::function<void(Answer)> done) : done_(std::move(done)) {}

RowsLeftReader::~RowsLeftReader() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        pending_.reset();
    }
    if (thread_.joinable()) thread_.join();
}

void RowsLeftReader::request(std::uint64_t asked, flash_line::LineOptions options, unsigned image_chip_id) {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    pending_ = Request{asked, std::move(options), image_chip_id};
    if (reading_) return;  // the thread under way takes it next
    reading_ = true;
    if (thread_.joinable()) thread_.join();  // one that has said it is done, and only returns
    thread_ = std::thread([this] { read_all(); });
}

void RowsLeftReader::read_all() {
    for (;;) {
        Request next;
        {
            const std::lock_guard lock(mutex_);
            if (!pending_ || stopping_) {
                reading_ = false;
                return;
            }
            next = std::move(*pending_);
            pending_.reset();
        }
        done_({next.asked, flash_line::check_station_device_data(next.options, next.image_chip_id,
                                                                 /*check_every_row=*/false)});
    }
}

}  // namespace flash_gui
