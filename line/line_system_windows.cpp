/*
 * The Windows counterparts: handles made non-inheritable instead of close-on-exec, the status
 * stream passed as the value of the inherited handle inside the request, and one Ctrl-C event for
 * the whole console.
 */
#include "line_system.hpp"

#include "platform/wide_text.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace flash_line {

// Windows raises no signal for a closed pipe: a write says so itself.
void keep_running_on_closed_output() {}

void keep_from_children(int fd) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    // A descriptor with no handle behind it is left as it is.
    if (handle != INVALID_HANDLE_VALUE) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
}

int open_job_log(const std::string& path) {
    // The UTF-8 path is widened for the wide-character open; _O_NOINHERIT keeps the log from
    // children and _O_BINARY stops newline translation.
    return _wopen(flash::wide_from_utf8(path).c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

void name_status_stream(JobRequest& request, int fd) { request.status_handle = _get_osfhandle(fd); }

int job_status_descriptor(const JobRequest& request) {
    // A negative handle means the station named none; otherwise the handle is wrapped in a new
    // write-only descriptor.
    if (request.status_handle < 0) return -1;
    return _open_osfhandle(static_cast<intptr_t>(request.status_handle), _O_WRONLY | _O_BINARY);
}

void stop_jobs(const std::vector<const flash::ChildProcess*>& jobs) {
    // With no jobs nothing is sent, so the station does not Ctrl-C itself.
    if (!jobs.empty()) GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
}

}  // namespace flash_line
