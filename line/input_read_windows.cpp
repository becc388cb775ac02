/*
 * Gives Windows the same read-with-deadline as the poll(2) version. It turns the descriptor into
 * its handle. For a pipe, it peeks every LOOK_EVERY and reads only what is already there, so
 * ReadFile never waits past the deadline. Other handles are read straight away. Each call returns
 * after one read and appends at most 4096 bytes.
 */
#include "input_read.hpp"

#include <windows.h>

#include <io.h>

#include <algorithm>
#include <thread>

namespace flash_line {

namespace {

// A pipe cannot be waited on with a deadline: it is looked into this often.
constexpr auto LOOK_EVERY = std::chrono::milliseconds(10);

std::string system_error_text(DWORD error) { return "system error " + std::to_string(error); }

}  // namespace

InputRead read_input_until(int fd, std::string& into, std::chrono::steady_clock::time_point until,
                           std::string& error) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) {
        error = "no such input";
        return InputRead::failed;
    }
    const bool pipe = GetFileType(handle) == FILE_TYPE_PIPE;
    while (true) {
        if (std::chrono::steady_clock::now() >= until) return InputRead::timed_out;
        DWORD available = 0;
        // A writer that closed its end shows up on the peek as ERROR_BROKEN_PIPE, which is the
        // pipe's end, not a failure.
        if (pipe && !PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) {
            const DWORD failure = GetLastError();
            if (failure == ERROR_BROKEN_PIPE) return InputRead::ended;
            error = system_error_text(failure);
            return InputRead::failed;
        }
        if (pipe && available == 0) {
            const auto left = until - std::chrono::steady_clock::now();
            // The sleep is cut to what is left: with 3 ms left it sleeps 3 ms, and the next pass
            // returns timed_out.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, LOOK_EVERY));
            continue;
        }
        // What a pipe holds is read without waiting; a file or the null
        // device never keeps a read waiting.
        char buffer[4096];
        // With 9000 bytes available, this call reads 4096 and later calls take the rest.
        const DWORD wanted = pipe ? std::min<DWORD>(available, sizeof buffer) : DWORD{sizeof buffer};
        DWORD n = 0;
        if (!ReadFile(handle, buffer, wanted, &n, nullptr)) {
            const DWORD failure = GetLastError();
            // ERROR_HANDLE_EOF is how a file at its end answers.
            if (failure == ERROR_BROKEN_PIPE || failure == ERROR_HANDLE_EOF) return InputRead::ended;
            error = system_error_text(failure);
            return InputRead::failed;
        }
        if (n == 0) return InputRead::ended;
        into.append(buffer, n);
        return InputRead::some;
    }
}

}  // namespace flash_line
