/*
 * Turns the error number from a failed esptool start into a few words: three common ones get short
 * text, others the system's own.
 */
#include "esptool/child_process.hpp"

#include <cerrno>
#include <cstring>

namespace flash {

std::string spawn_error_text(int error) {
    switch (error) {
        case EACCES:
            return "permission denied";
        case ENOEXEC:
            return "not an executable";
        case ENOENT:
            return "not found";
        default:
            return std::strerror(error);
    }
}

}  // namespace flash
