#pragma once

#include <spawn.h>

namespace flash {

// A child starts with descriptors 0 to first_closed - 1 only, whatever
// this program has open without close-on-exec (a library's, an inherited
// one). Call it after the other file actions. False when the system
// refuses.
bool keep_only_low_descriptors(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes,
                               int first_closed);

}  // namespace flash
