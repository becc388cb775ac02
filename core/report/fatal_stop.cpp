#include "report/fatal_stop.hpp"

namespace flash {

void die(const std::string& msg, int code) { die(StopReason::unspecified, msg, code); }

void die(StopReason reason, const std::string& msg, int code) {
    throw FatalStop(code, msg, reason);
}

}  // namespace flash
