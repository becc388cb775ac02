#pragma once

#include <chrono>
#include <random>

namespace flash {

// The pause before the next try at the central record: doubling from `first`
// up to `longest`, each drawn between half of it and all of it, so that
// stations that lost the server together do not come back to it in step.
class RetryPause {
public:
    RetryPause(std::chrono::milliseconds first, std::chrono::milliseconds longest);

    // The pause to wait now; the next one is longer, up to `longest`.
    std::chrono::milliseconds next();
    // The server answered: the next outage starts from `first` again.
    void reset() { current_ = first_; }

private:
    std::chrono::milliseconds first_, longest_, current_;
    std::minstd_rand random_;
};

}  // namespace flash
