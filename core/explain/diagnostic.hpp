#pragma once

#include <exception>
#include <string>

namespace flash {

// "{kind}: {message}" for a failure other than the fatal stop, so the user
// can tell what broke and report it.
std::string failure_diagnostic(std::exception_ptr failure);

}  // namespace flash
