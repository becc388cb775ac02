#pragma once

namespace flash {

// Opens standard input, output and error on the null device where the
// program was started with them closed, so that no file it opens later takes
// their place and output the caller discarded stays discarded. Call first.
void open_closed_standard_descriptors();

}  // namespace flash
