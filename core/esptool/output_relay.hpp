#pragma once

#include "esptool/output_tail.hpp"

#include <functional>
#include <string_view>

#include <sys/types.h>

namespace flash {

// Reads a running child's standard output and error from the reading ends of
// two pipes, keeps a tail of both and, with `pass_on`, writes every byte
// unchanged to this program's own standard output and error as it arrives.
// Returns once both pipes are at their end, or shortly after the child ended
// when something it started still holds a pipe open. Closes both
// descriptors; does not reap the child.
// `on_output`, when given, hears every byte that is passed on; with
// `on_output_writes`, it alone passes them on (this program's streams get
// nothing from here). `on_lost` hears the error number when one of this
// program's streams refused bytes for a reason other than a closed pipe.
void relay_child_output(pid_t child, int out_fd, int err_fd, bool pass_on, OutputTail& tail,
                        const std::function<void(std::string_view)>& on_output = {}, bool on_output_writes = false,
                        const std::function<void(int)>& on_lost = {});

}  // namespace flash
