#include "platform/write_all.hpp"

#include <algorithm>
#include <cerrno>

#include <io.h>

namespace flash {

namespace {

// Windows cannot wait for a pipe or a console to take more: a write waits
// until it has gone through. Small pieces keep the checks in between close.
constexpr std::size_t CHUNK = 4096;

}  // namespace

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const int n = _write(fd, bytes.data(), static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1U << 30)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool write_all_while(int fd, std::string_view bytes, const std::function<bool()>& keep_going) {
    while (!bytes.empty()) {
        if (!keep_going()) return false;
        const int n = _write(fd, bytes.data(), static_cast<unsigned>(std::min(bytes.size(), CHUNK)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool write_all_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    return write_all_while(fd, bytes, [deadline] { return std::chrono::steady_clock::now() < deadline; });
}

}  // namespace flash
