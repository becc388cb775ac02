/*
 * Wraps a NewestRequestThread whose work checks the device data and hands the answer to `done`,
 * tagged with the request's number.
 */
#include "rows_left_reader.hpp"

#include <utility>

namespace flash_gui {

RowsLeftReader::RowsLeftReader(std::function<void(Answer)> done)
    : thread_([done = std::move(done)](Request next) {
          // `done` runs on the worker thread, not the caller's.
          done({next.asked, flash_line::check_station_device_data(next.options, next.image_chip_id,
                                                                  /*check_every_row=*/false)});
      }) {}

void RowsLeftReader::request(std::uint64_t asked, flash_line::LineOptions options, unsigned image_chip_id) {
    thread_.request({asked, std::move(options), image_chip_id});
}

}  // namespace flash_gui
