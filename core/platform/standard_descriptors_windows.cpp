#include "platform/standard_descriptors.hpp"

#include <fcntl.h>
#include <io.h>

#include <initializer_list>

namespace flash {

// A program started without a console or with a stream closed has no
// system handle behind that descriptor (-2 or -1). All three then carry
// bytes unchanged, as on POSIX: no "\r\n" for "\n" in what we write, no
// end at a Ctrl-Z in what we read.
void open_closed_standard_descriptors() {
    for (const int fd : {0, 1, 2}) {
        if (_get_osfhandle(fd) < 0) {
            const int opened = _open("NUL", fd == 0 ? _O_RDONLY | _O_BINARY : _O_WRONLY | _O_BINARY);
            if (opened >= 0 && opened != fd) {
                _dup2(opened, fd);
                _close(opened);
            }
        }
        _setmode(fd, _O_BINARY);
    }
}

}  // namespace flash
