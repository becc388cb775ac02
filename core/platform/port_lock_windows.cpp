#include "platform/port_lock.hpp"

namespace flash {

// Windows keeps no table of locks to read, and needs none: a COM port opens
// exclusively, so a port another esptool is writing through refuses every
// other open (ERROR_ACCESS_DENIED) without its lines being touched, and the
// run that wanted it stops there. Opening a free port to find out would
// raise its modem lines and could reset the controller on it.
bool held_by_a_lock(const std::string&) { return false; }

}  // namespace flash
