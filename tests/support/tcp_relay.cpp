#include "tcp_relay.hpp"

#include "platform/pipe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace flash::test {

namespace {

void make_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

UniqueFd connect_unix(const std::filesystem::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd || path.string().size() >= sizeof address.sun_path) return {};
    std::strcpy(address.sun_path, path.c_str());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

}  // namespace

// One client and its connection to the server; what each side sent and the
// other has not taken yet.
struct TcpRelay::Pair {
    UniqueFd client, server;
    std::string to_server, to_client;
    std::string seen;  // the client's last bytes, for a trigger across two reads
    bool client_ended = false, server_ended = false;
};

TcpRelay::TcpRelay(std::filesystem::path upstream) : upstream_(std::move(upstream)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int fds[2];
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 || !open_pipe(fds, true)) {
        return;
    }
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
    make_nonblocking(listener_.get());
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    const char byte = 's';
    if (wake_write_) (void)!::write(wake_write_.get(), &byte, 1);
    if (thread_.joinable()) thread_.join();
}

void TcpRelay::stall() {
    const std::lock_guard lock(mutex_);
    stalled_ = true;
}

void TcpRelay::stall_on(const std::string& text) {
    const std::lock_guard lock(mutex_);
    trigger_ = text;
}

void TcpRelay::resume() {
    {
        const std::lock_guard lock(mutex_);
        stalled_ = false;
        trigger_.clear();
    }
    const char byte = 'r';
    (void)!::write(wake_write_.get(), &byte, 1);
}

bool TcpRelay::stalled() const {
    const std::lock_guard lock(mutex_);
    return stalled_;
}

void TcpRelay::run() {
    std::vector<std::unique_ptr<Pair>> pairs;
    while (true) {
        bool stalled = false;
        {
            const std::lock_guard lock(mutex_);
            if (stop_) return;
            stalled = stalled_;
        }
        std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        // Stalled, its connections are not even read: what a client sends waits in the kernel's buffers.
        if (!stalled) {
            for (const auto& pair : pairs) {
                const short to_client = pair->to_client.empty() ? 0 : POLLOUT;
                const short to_server = pair->to_server.empty() ? 0 : POLLOUT;
                fds.push_back({pair->client.get(), static_cast<short>((pair->client_ended ? 0 : POLLIN) | to_client), 0});
                fds.push_back({pair->server.get(), static_cast<short>((pair->server_ended ? 0 : POLLIN) | to_server), 0});
            }
        }
        if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) {
            char drained[64];
            while (::read(wake_read_.get(), drained, sizeof drained) > 0) {
            }
        }
        if (fds[0].revents != 0) {
            for (int client = ::accept(listener_.get(), nullptr, nullptr); client >= 0;
                 client = ::accept(listener_.get(), nullptr, nullptr)) {
                auto pair = std::make_unique<Pair>();
                pair->client.reset(client);
                pair->server = connect_unix(upstream_);
                if (!pair->server) continue;  // the client's connection closes with it
                make_nonblocking(client);
                make_nonblocking(pair->server.get());
                pairs.push_back(std::move(pair));
            }
        }
        if (stalled) continue;
        // The descriptors polled are those of the pairs as they were before any was accepted.
        for (std::size_t i = 0; 2 + 2 * i + 1 < fds.size(); ++i) {
            Pair& pair = *pairs[i];
            const auto take = [&](int from, std::string& into, bool& ended) {
                char buffer[16384];
                const ssize_t n = ::read(from, buffer, sizeof buffer);
                if (n > 0) {
                    into.append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    ended = true;
                }
                return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
            };
            const auto give = [&](int to, std::string& from) {
                const ssize_t n = ::send(to, from.data(), from.size(), MSG_NOSIGNAL);
                if (n > 0) from.erase(0, static_cast<std::size_t>(n));
            };
            if ((fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !pair.client_ended) {
                const std::string got = take(pair.client.get(), pair.to_server, pair.client_ended);
                const std::size_t before = pair.seen.size();
                pair.seen += got;
                const std::lock_guard lock(mutex_);
                // Only in what came now (and the bytes a trigger may straddle).
                const std::size_t from = before - std::min(before, trigger_.size());
                if (!trigger_.empty() && !got.empty() && pair.seen.find(trigger_, from) != std::string::npos) {
                    trigger_.clear();
                    stalled_ = true;
                    stalled = true;
                }
                if (pair.seen.size() > 4096) pair.seen.erase(0, pair.seen.size() - 4096);
            }
            if ((fds[2 + 2 * i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !pair.server_ended) {
                take(pair.server.get(), pair.to_client, pair.server_ended);
            }
            if (stalled) continue;
            if (!pair.to_server.empty()) give(pair.server.get(), pair.to_server);
            if (!pair.to_client.empty()) give(pair.client.get(), pair.to_client);
        }
        // A side that ended ends the pair once what it sent has passed.
        std::erase_if(pairs, [](const std::unique_ptr<Pair>& pair) {
            return (pair->client_ended && pair->to_server.empty()) || (pair->server_ended && pair->to_client.empty());
        });
    }
}

}  // namespace flash::test
