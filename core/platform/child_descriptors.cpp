/*
 * Sets up a posix_spawn so the child inherits only descriptors below `first_closed`. On macOS this
 * is close-on-exec by default plus an explicit inherit of each low descriptor. Elsewhere one
 * closefrom action is used.
 */
#include "platform/child_descriptors.hpp"

namespace flash {

#if defined(__APPLE__)

bool keep_only_low_descriptors(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes,
                               int first_closed) {
    short flags = 0;
    // The existing spawn flags are kept by ORing the new one in.
    if (::posix_spawnattr_getflags(&attributes, &flags) != 0 ||
        ::posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT)) != 0) {
        return false;
    }
    // Each low descriptor must be inherited explicitly, or the close-on-exec default would close
    // it too.
    for (int fd = 0; fd < first_closed; ++fd) {
        if (::posix_spawn_file_actions_addinherit_np(&actions, fd) != 0) return false;
    }
    return true;
}

#else

bool keep_only_low_descriptors(posix_spawn_file_actions_t& actions, posix_spawnattr_t&, int first_closed) {
    // Closes every descriptor from `first_closed` up in the child.
    return ::posix_spawn_file_actions_addclosefrom_np(&actions, first_closed) == 0;
}

#endif

}  // namespace flash
