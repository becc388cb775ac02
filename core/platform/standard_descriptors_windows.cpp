#include "platform/standard_descriptors.hpp"

#include <fcntl.h>
#include <io.h>

#include <initializer_list>

namespace flash {

// A program started without a console or with a stream closed has no
// system handle behind that descriptor (-2 or -1).
void open_closed_standard_descriptors() {
    for (const int fd : {0, 1, 2}) {
        if (_get_osfhandle(fd) >= 0) continue;
        const int opened = _open("NUL", fd == 0 ? _O_RDONLY | _O_BINARY : _O_WRONLY | _O_BINARY);
        if (opened >= 0 && opened != fd) {
            _dup2(opened, fd);
            _close(opened);
        }
    }
}

}  // namespace flash
