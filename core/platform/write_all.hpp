#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace flash {

// Writes all of `bytes` to `fd`, going on after partial writes and
// interruptions; false as soon as the descriptor refuses more. What was
// already written is not written again.
bool write_all(int fd, std::string_view bytes);

// The same, without ever blocking for long: it waits for the descriptor to
// take more in short steps and gives up (false) once `keep_going` says no,
// so a reader that never reads cannot hold the caller.
bool write_all_while(int fd, std::string_view bytes, const std::function<bool()>& keep_going);

// The same, giving up at `deadline`.
bool write_all_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

}  // namespace flash
