#pragma once

namespace flash {

// A pipe whose ends both close on exec, and optionally never block; false
// with errno set when it cannot be made. pipe2 where the system has it;
// elsewhere (macOS) pipe and fcntl, whose gap is harmless because every
// child is started with only its standard descriptors.
bool open_pipe(int (&fds)[2], bool nonblocking);

}  // namespace flash
