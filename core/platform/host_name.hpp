#pragma once

#include <string>

namespace flash {

// This machine's name as the network knows it (UTF-8), or empty when the
// system does not tell it.
std::string host_name();

}  // namespace flash
