#include "platform/serial_watch.hpp"

#include "platform/interruption.hpp"
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace flash {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto STEP = std::chrono::milliseconds(50);
constexpr auto RESET_PULSE = std::chrono::milliseconds(100);

UniqueFd open_raw(const std::string& path, std::string& error) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        error = std::strerror(errno);
        return fd;
    }
    // Locked as esptool locks the ports it opens, so that another station
    // leaves this one alone while it is watched; one locked elsewhere is
    // read all the same.
    (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
    termios mode{};
    if (::tcgetattr(fd.get(), &mode) == 0) {
        ::cfmakeraw(&mode);
        ::cfsetispeed(&mode, B115200);
        ::cfsetospeed(&mode, B115200);
        mode.c_cflag |= CLOCAL | CREAD;
        mode.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB);
#ifdef CRTSCTS
        mode.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
        mode.c_cc[VMIN] = 0;
        mode.c_cc[VTIME] = 0;
        ::tcsetattr(fd.get(), TCSANOW, &mode);
    }
    return fd;
}

// A bridge wires DTR to IO0 and RTS to EN: IO0 high, EN low for a moment,
// then the chip starts from flash. ENOTTY and EINVAL (a pseudo-terminal, a
// port without control lines) are no reason not to read.
void reset_into_app(int fd) {
    int dtr = TIOCM_DTR, rts = TIOCM_RTS;
    ::ioctl(fd, TIOCMBIC, &dtr);
    if (::ioctl(fd, TIOCMBIS, &rts) != 0) return;
    std::this_thread::sleep_for(RESET_PULSE);
    ::ioctl(fd, TIOCMBIC, &rts);
}

}  // namespace

SerialWatch watch_serial_port(const std::string& path, std::chrono::milliseconds deadline,
                              const std::function<bool(std::string_view)>& enough,
                              const std::function<std::string()>& relocate) {
    const auto until = Clock::now() + deadline;
    SerialWatch watch;
    UniqueFd fd = open_raw(path, watch.error);
    if (!fd) return watch;
    watch.opened = true;
    watch.error.clear();
    reset_into_app(fd.get());
    char buffer[4096];
    while (Clock::now() < until && pending_interruption() == 0 && !enough(watch.bytes)) {
        if (!fd) {
            // Gone with the reset: try again in a moment.
            std::this_thread::sleep_for(STEP);
            std::string ignored;
            fd = open_raw(path, ignored);
            if (!fd && relocate) {
                const std::string moved = relocate();
                if (!moved.empty() && moved != path) fd = open_raw(moved, ignored);
            }
            continue;
        }
        pollfd readable{fd.get(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(STEP.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            watch.bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        } else if ((readable.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 || n < 0) {
            fd.reset();  // the device went away
        } else {
            std::this_thread::sleep_for(STEP);  // readable, yet nothing: wait rather than spin
        }
    }
    return watch;
}

}  // namespace flash
