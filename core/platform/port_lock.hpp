#pragma once

#include <string>

namespace flash {

// Whether a process holds a lock on the file at `path`: esptool takes an
// exclusive flock on every port it opens, so a port another esptool is
// writing through is locked. Told from the system's table of locks
// (/proc/locks on Linux), without opening the port: an open raises its
// modem lines, which can reset the controller on it mid-write. False where
// the system keeps no such table (macOS) or the path cannot be examined.
bool held_by_a_lock(const std::string& path);

}  // namespace flash
