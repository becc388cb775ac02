#pragma once

#include <chrono>
#include <string>

namespace flash {

// Seconds with one decimal, "7.7", with a point whatever the locale: logs,
// the record and the live line are read by programs too.
std::string tenths_text(std::chrono::duration<double> elapsed);

}  // namespace flash
