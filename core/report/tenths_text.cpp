/*
 * Formats a duration as seconds with one decimal, rounded half away from zero: -1.25 s gives
 * "-1.3", -0.04 s gives "0.0".
 */
#include "report/tenths_text.hpp"

#include <cmath>
#include <cstdlib>

namespace flash {

std::string tenths_text(std::chrono::duration<double> elapsed) {
    const long long tenths = std::llround(elapsed.count() * 10);
    const long long whole = std::llabs(tenths);
    return (tenths < 0 ? "-" : "") + std::to_string(whole / 10) + "." + std::to_string(whole % 10);
}

}  // namespace flash
