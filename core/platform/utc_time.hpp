#pragma once

#include <chrono>
#include <string>

namespace flash {

// `when` in UTC, formatted by strftime's `format` ("%Y-%m-%dT%H:%M:%SZ").
std::string utc_text(std::chrono::system_clock::time_point when, const char* format);

}  // namespace flash
