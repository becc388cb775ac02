#pragma once

#include <string>

namespace flash {

// A new random UUID (version 4), "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx": a
// run's own name, unique across stations without asking any of them.
std::string new_run_id();

}  // namespace flash
