#pragma once

#include <chrono>
#include <string>

namespace flash_line {

enum class InputRead { some, ended, timed_out, failed };

// Appends what `fd` (a pipe, usually) holds to `into`, waiting until `until`
// at most for it: `some` once anything came, `ended` at its end. On
// `failed`, `error` says why.
InputRead read_input_until(int fd, std::string& into, std::chrono::steady_clock::time_point until,
                           std::string& error);

}  // namespace flash_line
