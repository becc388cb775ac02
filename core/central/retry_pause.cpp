/*
 * Each pause is drawn between half and all of the current length, which then doubles up to the
 * longest.
 */
#include "central/retry_pause.hpp"

#include <algorithm>

namespace flash {

// A longest below first is raised to first.
RetryPause::RetryPause(std::chrono::milliseconds first, std::chrono::milliseconds longest)
    : first_(first), longest_(std::max(first, longest)), current_(first), random_(std::random_device{}()) {}

std::chrono::milliseconds RetryPause::next() {
    const long long whole = current_.count();
    std::uniform_int_distribution<long long> part(whole / 2, whole);
    const std::chrono::milliseconds pause(part(random_));
    current_ = std::min(current_ * 2, longest_);
    return pause;
}

}  // namespace flash
