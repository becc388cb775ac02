/*
 * Reports a fatal message on error output, then throws FatalStop.
 */
#include "fatal_stop.hpp"

#include "output_sink.hpp"

namespace flash {

void die(const std::string& msg, int code) {
    write_error_item("\n❌ " + msg + "\n");
    throw FatalStop(code, msg);
}

}  // namespace flash
