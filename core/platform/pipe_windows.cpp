#include "platform/pipe.hpp"

#include <windows.h>

#include <cerrno>
#include <fcntl.h>
#include <io.h>

namespace flash {

namespace {

constexpr unsigned PIPE_SIZE = 65536;

}  // namespace

// Neither end is inherited: a child gets a handle only when it is handed
// one. A pipe that never blocks returns at once from a read with nothing
// in it and from a write that does not fit.
bool open_pipe(int (&fds)[2], bool nonblocking) {
    if (_pipe(fds, PIPE_SIZE, _O_BINARY | _O_NOINHERIT) != 0) return false;
    if (!nonblocking) return true;
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    if (SetNamedPipeHandleState(reinterpret_cast<HANDLE>(_get_osfhandle(fds[0])), &mode, nullptr, nullptr) &&
        SetNamedPipeHandleState(reinterpret_cast<HANDLE>(_get_osfhandle(fds[1])), &mode, nullptr, nullptr)) {
        return true;
    }
    _close(fds[0]);
    _close(fds[1]);
    errno = EIO;
    return false;
}

}  // namespace flash
