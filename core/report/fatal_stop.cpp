#include "report/fatal_stop.hpp"

#include "report/output_sink.hpp"

namespace flash {

void die(const std::string& msg, int code) { die(StopReason::unspecified, msg, code); }

void die(StopReason reason, const std::string& msg, int code) {
    write_error_item("\n❌ " + msg + "\n");
    throw FatalStop(code, msg, reason);
}

}  // namespace flash
