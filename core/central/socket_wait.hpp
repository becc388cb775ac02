#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace flash {

// Ends the waits on the central record's socket from another thread, at
// once: a pipe on POSIX, a connected pair of loopback sockets on Windows
// (where only sockets can be polled with a socket).
class WaitStop {
public:
    WaitStop();
    ~WaitStop();
    WaitStop(const WaitStop&) = delete;
    WaitStop& operator=(const WaitStop&) = delete;

    // False when it could not be made: then it ends no wait.
    bool usable() const;
    // Every wait that watches it ends, now and later.
    void raise();

    struct Ends;
    const Ends& ends() const { return *ends_; }

private:
    std::unique_ptr<Ends> ends_;
};

enum class SocketReady { ready, stopped, timed_out, failed };

// Waits up to `wait` for libpq's socket to be readable (`read`) or writable
// (`write`), or for `stop` (when given) to be raised. On `failed`, `error`
// says why.
SocketReady wait_on_socket(int socket, bool read, bool write, const WaitStop* stop, std::chrono::milliseconds wait,
                           std::string& error);

}  // namespace flash
