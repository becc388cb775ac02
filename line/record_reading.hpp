#pragma once

#include "line_options.hpp"

namespace flash_line {

// --report and --csv: reads the record (never changes it), prints the
// report on standard output and writes the CSV file whole or not at all.
// 0 when done, 1 when the record or the file could not be used.
int read_record(const LineOptions& options);

}  // namespace flash_line
