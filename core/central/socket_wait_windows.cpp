/*
 * Builds the Windows stop from a loopback TCP connection the process makes to itself, since
 * WSAPoll watches only sockets. The constructor starts Winsock, listens on a loopback port,
 * connects and accepts, and keeps the pair only when the accepted peer is its own writer. raise
 * sends one byte that is never read, and wait_on_socket polls the reading end beside libpq's
 * socket.
 */
#include "central/socket_wait.hpp"

#include <winsock2.h>

#include <algorithm>

namespace flash {

namespace {

// The handle is reset after closing, so a second call on the same socket does nothing.
void close_socket(SOCKET& socket) {
    if (socket != INVALID_SOCKET) closesocket(socket);
    socket = INVALID_SOCKET;
}

std::string socket_error_text(int error) { return "socket error " + std::to_string(error); }

}  // namespace

// Windows polls sockets only: the stop is a loopback connection of our own,
// readable once a byte is sent down it.
struct WaitStop::Ends {
    bool started = false;  // WSAStartup
    SOCKET read = INVALID_SOCKET, write = INVALID_SOCKET;
    // Both sockets are closed before WSACleanup, which runs only when WSAStartup succeeded, so
    // each start is matched by one cleanup.
    ~Ends() {
        close_socket(read);
        close_socket(write);
        if (started) WSACleanup();
    }
};

WaitStop::WaitStop() : ends_(std::make_unique<Ends>()) {
    WSADATA data;
    // Any failure from here returns with read left invalid, so usable is false; once started is
    // set, Ends' destructor still calls WSACleanup.
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    ends_->started = true;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address has port 0, so bind picks a free port; getsockname then writes the chosen
    // port back into address for connect.
    int length = sizeof address;
    SOCKET writer = INVALID_SOCKET, reader = INVALID_SOCKET;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        writer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (writer != INVALID_SOCKET && connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            reader = accept(listener, nullptr, nullptr);
        }
    }
    // Only our own connection counts: another program may have reached the
    // listening port first.
    sockaddr_in ours{}, peer{};
    int ours_length = sizeof ours, peer_length = sizeof peer;
    const bool same = reader != INVALID_SOCKET &&
                      getsockname(writer, reinterpret_cast<sockaddr*>(&ours), &ours_length) == 0 &&
                      getpeername(reader, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0 &&
                      ours.sin_port == peer.sin_port && ours.sin_addr.s_addr == peer.sin_addr.s_addr;
    close_socket(listener);
    if (!same) {
        close_socket(reader);
        close_socket(writer);
        return;
    }
    ends_->read = reader;
    ends_->write = writer;
}

WaitStop::~WaitStop() = default;

bool WaitStop::usable() const { return ends_->read != INVALID_SOCKET; }

void WaitStop::raise() {
    // Never read: once sent, it stays readable.
    const char byte = 's';
    if (ends_->write != INVALID_SOCKET) (void)send(ends_->write, &byte, 1, 0);
}

SocketReady wait_on_socket(int socket, bool read, bool write, const WaitStop* stop, std::chrono::milliseconds wait,
                           std::string& error) {
    const bool watched = stop && stop->usable();
    WSAPOLLFD fds[2] = {};
    fds[0].fd = static_cast<SOCKET>(socket);
    fds[0].events = static_cast<SHORT>((read ? POLLRDNORM : 0) | (write ? POLLWRNORM : 0));
    if (watched) {
        fds[1].fd = stop->ends().read;
        fds[1].events = POLLRDNORM;
    }
    const ULONG count = watched ? 2 : 1;
    // WSAPoll takes an INT, so the deadline is clamped to 0 through INT's largest value; a
    // negative wait therefore returns at once instead of waiting without end.
    const int ready = WSAPoll(fds, count, static_cast<INT>(std::clamp<long long>(wait.count(), 0, 0x7fffffff)));
    if (ready == SOCKET_ERROR) {
        error = socket_error_text(WSAGetLastError());
        return SocketReady::failed;
    }
    if (watched && fds[1].revents != 0) return SocketReady::stopped;
    if (ready > 0 && fds[0].revents != 0) return SocketReady::ready;
    return SocketReady::timed_out;
}

}  // namespace flash
