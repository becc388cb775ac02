#include "platform/host_name.hpp"

#include <unistd.h>

namespace flash {

std::string host_name() {
    char name[256] = {};
    // The last byte stays zero, so a truncated name still ends in a NUL.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace flash
