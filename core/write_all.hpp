#pragma once

#include <string_view>

namespace flash {

// Writes all of `bytes` to `fd`, going on after partial writes and
// interruptions; false as soon as the descriptor refuses more. What was
// already written is not written again.
bool write_all(int fd, std::string_view bytes);

}  // namespace flash
